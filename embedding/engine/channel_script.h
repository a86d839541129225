// The Dart-side program of the engine stand-in: a small text script.
//
// data\app.so is read as UTF-8 text, one step per line. Blank lines and lines
// whose first non-blank character is '#' are skipped; a UTF-8 byte order mark
// at the start and a carriage return at a line's end are ignored. Words are
// separated by spaces or tabs.
//
//   send CHANNEL [HEX...]  send the bytes on CHANNEL as the Dart side would;
//                          the hexadecimal digits (either case) may be split
//                          into several words, e.g. "0C 02 07"; none sends an
//                          empty message
//   sleep MS               pause for MS milliseconds (0 to 2147483647)
//   freeze MS              block the UI thread for MS milliseconds (the same
//                          range), as a long computation on it would: the
//                          window stops responding
//   window                 report the main window's outer rectangle
//   args                   report the entry-point arguments
//   close                  close the main window as the user would
//   quit                   end the message loop, leaving the window open
//
// Steps that act on the main window the way Windows would (numbers 1 to
// 32767):
//   resize WIDTH HEIGHT    give the window this outer size (WM_SIZE follows)
//   dpi DPI                announce a DPI change (WM_DPICHANGED)
//   fontchange             announce a change of the installed fonts
//   activate               take the keyboard focus away, then activate
//   minimize, restore      minimize the window, restore it
//
// Reports: view (the view's rectangle in the window's client area), focus
// (which window has the keyboard focus), fonts (how often the engine reloaded
// its fonts).
//
//   echo WORD              print WORD back (1 to 40 letters, digits, '.',
//                          '_' or '-'), to mark a place in the output
//   live                   read further steps from standard input, one per
//                          line as it arrives, until its end (or a close);
//                          the steps after `live` run after that
//   crash KIND             crash the program on purpose, so that tests see
//                          what a crash in the field leaves behind: access
//                          (write through a null pointer), worker (the same
//                          on a thread of its own), stack (endless
//                          recursion), divide (integer division by zero),
//                          abort (abort()), terminate (std::terminate()),
//                          heaplock and loaderlock (a null write while
//                          holding the process heap's lock or the loader
//                          lock)
//
// A line that is none of these becomes an error step carrying its line number
// and a message, so the runner reports it in order and goes on:
//
//   std::vector<ScriptStep> steps = ParseChannelScript(text);
//   for (const ScriptStep& step : steps) {
//     if (step.kind == ScriptStep::Kind::kError) Print(FormatError(step));
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velko_engine {

// The ways a `crash` step ends the program.
enum class CrashKind {
  kAccess,
  kWorker,
  kStack,
  kDivide,
  kAbort,
  kTerminate,
  kHeapLock,
  kLoaderLock,
  kAtExit,
};

// The word that names `kind` in a `crash` step, e.g. "worker".
std::string_view CrashKindWord(CrashKind kind);

struct ScriptStep {
  enum class Kind {
    kSend,
    kSleep,
    kWindow,
    kArgs,
    kClose,
    kQuit,
    kResize,
    kDpi,
    kFontChange,
    kActivate,
    kMinimize,
    kRestore,
    kView,
    kFocus,
    kFonts,
    kLive,
    kEcho,
    kCrash,
    kFreeze,
    kError
  };

  Kind kind = Kind::kError;
  int line = 0;                          // 1-based line number in the script
  std::string channel;                   // kSend
  std::vector<uint8_t> message;          // kSend
  uint32_t milliseconds = 0;             // kSleep, kFreeze
  int width = 0;                         // kResize
  int height = 0;                        // kResize
  int dpi = 0;                           // kDpi
  std::string text;                      // kEcho
  CrashKind crash = CrashKind::kAccess;  // kCrash
  std::string error;                     // kError: what is wrong with the line
};

// Parses a whole script. Never fails: malformed lines become kError steps.
std::vector<ScriptStep> ParseChannelScript(std::string_view text);

// Parses one line (without its line end; a trailing carriage return is
// ignored) numbered `line`: false for a blank or comment line, else the step
// in `step`. Never fails otherwise: a malformed line becomes a kError step.
bool ParseScriptLine(int line, std::string_view text, ScriptStep* step);

// The word that starts a step of `kind` in a script, e.g. "fontchange";
// "error" for kError.
std::string_view StepWord(ScriptStep::Kind kind);

// Upper-case hexadecimal of `size` bytes, two digits per byte, no separators.
std::string HexEncode(const uint8_t* bytes, size_t size);

// The line "dart: error LINE MESSAGE" (without line end) for an error step.
std::string FormatScriptError(const ScriptStep& step);

}  // namespace velko_engine
