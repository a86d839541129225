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
//   window                 report the main window's outer rectangle
//   args                   report the entry-point arguments
//   close                  close the main window as the user would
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

struct ScriptStep {
  enum class Kind { kSend, kSleep, kWindow, kArgs, kClose, kError };

  Kind kind = Kind::kError;
  int line = 0;                  // 1-based line number in the script
  std::string channel;           // kSend
  std::vector<uint8_t> message;  // kSend
  uint32_t milliseconds = 0;     // kSleep
  std::string error;             // kError: what is wrong with the line
};

// Parses a whole script. Never fails: malformed lines become kError steps.
std::vector<ScriptStep> ParseChannelScript(std::string_view text);

// Upper-case hexadecimal of `size` bytes, two digits per byte, no separators.
std::string HexEncode(const uint8_t* bytes, size_t size);

// The line "dart: error LINE MESSAGE" (without line end) for an error step.
std::string FormatScriptError(const ScriptStep& step);

}  // namespace velko_engine
