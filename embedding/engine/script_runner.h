// ScriptRunner: plays the Dart side of the engine stand-in, one script step
// after the other (see channel_script.h for the steps).
//
// The runner knows nothing of windows or threads; everything it needs from the
// engine comes through its Host. It prints the lines the outside world reads
// (each a whole line, upper-case hexadecimal):
//
//   dart: reply CHANNEL HEX    a reply arrived; for an empty reply HEX is
//                              empty and the line ends in the space
//   dart: noreply CHANNEL      the handler released the message unanswered
//   dart: window X Y WIDTH HEIGHT VISIBLE
//   dart: view X Y WIDTH HEIGHT VISIBLE CLIENT_WIDTH CLIENT_HEIGHT
//   dart: focus view|window|other|none
//   dart: fonts COUNT
//   dart: echo WORD
//   dart: args COUNT           then "dart: arg I HEX" for each argument
//   dart: error LINE MESSAGE   a malformed step; the script goes on
//   dart: done                 after the last step
//
// and describes each step and its outcome in a journal entry that the engine
// paints into its view.
//
// Sequencing: a `send` is done when its reply (or the news that none will come)
// arrives, a `sleep` when its timer fires; the next step then runs from a task
// posted to the message loop, never inside the handler's reply call. The other
// steps finish at once, so the steps after a `close` (and `dart: done`) run
// before the posted close message is handled.
//
// Live input: at a `live` step the runner asks the host to read standard
// input and takes its lines one at a time (Host::ReadLiveLine), each when the
// step before it is done; it numbers them from 1. When no line is there yet
// the host calls LiveInputReady() once one (or the end) is. At the end of the
// input the script's steps after `live` run.
//
// Memory: a step is dropped once it has run, live lines are taken only when
// they run (the host keeps the input's backlog, bounded), and the journal is
// the host's to keep: however long a script or its live input runs, the
// runner holds its steps not yet run and the one step in flight.
//
// Example:
//   velko_engine::ScriptRunner runner(velko_engine::ParseChannelScript(text),
//                                     arguments, &host);
//   runner.Start();  // once the main window is visible
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_script.h"

namespace velko_engine {

class ScriptRunner {
 public:
  using Reply = std::optional<std::vector<uint8_t>>;

  // The longest line of live input the host hands over whole.
  static constexpr size_t kMaxLiveLine = 1 << 20;

  // Non-pausing steps run in a row before the runner lets the message loop
  // turn (a posted task goes on).
  static constexpr int kStepsPerTurn = 64;

  // What Host::ReadLiveLine found: a line (without its line end; `too_long`
  // when it was longer than kMaxLiveLine and comes cut), none yet, or the end
  // of the input.
  struct LiveLine {
    enum class Status { kLine, kWaiting, kEnded };
    Status status = Status::kWaiting;
    std::string text;
    bool too_long = false;
  };

  // The main window's outer rectangle in pixels and its visibility.
  struct WindowState {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool visible = false;
  };

  // The view's rectangle relative to the main window's client area, its
  // visibility, and the size of that client area.
  struct ViewState {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool visible = false;
    int client_width = 0;
    int client_height = 0;
  };

  // The owner of the keyboard focus: the view, the main window itself,
  // another window, or none.
  enum class Focus { kView, kWindow, kOther, kNone };

  class Host {
   public:
    virtual ~Host() = default;
    // Delivers `message` on `channel` as the Dart side sends it; `on_done`
    // gets the reply (std::nullopt: none will come). It may run before Send
    // returns.
    virtual void SendFromDart(const std::string& channel,
                              const std::vector<uint8_t>& message,
                              std::function<void(Reply)> on_done) = 0;
    // Runs `task` later from the message loop.
    virtual void PostTask(std::function<void()> task) = 0;
    // Runs `task` once after `milliseconds`, from the message loop.
    virtual void StartTimer(uint32_t milliseconds,
                            std::function<void()> task) = 0;
    virtual WindowState MainWindowState() = 0;
    // Asks the main window to close, as the user would.
    virtual void CloseMainWindow() = 0;
    // Ends the message loop without closing the main window.
    virtual void QuitMessageLoop() = 0;
    // Acts on the main window as Windows would for `step`: kResize, kDpi,
    // kFontChange, kActivate, kMinimize or kRestore.
    virtual void ActOnMainWindow(const ScriptStep& step) = 0;
    virtual ViewState MainViewState() = 0;
    virtual Focus FocusOwner() = 0;
    // How many times the engine was asked to reload the system fonts.
    virtual int FontReloads() = 0;
    // Starts reading standard input.
    virtual void StartLiveInput() = 0;
    // Takes the next line of live input. After kWaiting the host calls
    // LiveInputReady() from the message loop once a line or the end is there.
    virtual LiveLine ReadLiveLine() = 0;
    // Crashes the program on purpose, the way `kind` says (a `crash` step);
    // a real host does not return, but for kAtExit, which ends the message
    // loop and crashes as the process ends.
    virtual void Crash(CrashKind kind) = 0;
    // Blocks the calling (UI) thread for `milliseconds` (a `freeze` step).
    virtual void Freeze(uint32_t milliseconds) = 0;
    // Writes one output line (without its line end) and flushes it.
    virtual void PrintLine(const std::string& line) = 0;
    // Creates or replaces journal entry `index` (0-based, in step order).
    virtual void ShowEntry(size_t index, const std::string& text) = 0;
  };

  // `arguments` are the entry-point arguments reported by `args`; `host` must
  // outlive the runner.
  ScriptRunner(std::vector<ScriptStep> steps,
               std::vector<std::string> arguments, Host* host);
  ~ScriptRunner();

  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Runs the first step; later calls do nothing.
  void Start();
  bool started() const { return started_; }

  // Stops for good: replies, timers and tasks still outstanding are ignored.
  void Stop();

  // A line of live input, or its end, is there to be read.
  void LiveInputReady();

 private:
  void RunSteps();
  // Takes the next step to run: a live line while the input lasts, then the
  // script's. False when there is none (yet).
  bool NextStep(ScriptStep* step);
  void RunStep(const ScriptStep& step);
  void Report(const std::string& line);
  void StartLive(const ScriptStep& step);
  void OnReply(uint64_t send, Reply reply);
  void Journal(const std::string& text);
  // Wraps `fn` so that it does nothing once the runner is stopped or gone.
  std::function<void()> Guard(std::function<void()> fn);

  // The script's steps not run yet (while live input is read, the ones
  // after `live`).
  std::deque<ScriptStep> steps_;
  const std::vector<std::string> arguments_;
  Host* const host_;
  bool started_ = false;
  bool stopped_ = false;
  bool done_ = false;
  // Between a `send` or `sleep` and the task or timer that goes on after it.
  bool paused_ = false;
  // Reading live input: the next steps come from the host.
  bool live_ = false;
  bool live_used_ = false;
  int live_lines_ = 0;
  // The `send` whose reply is awaited (numbered, so that a second reply, or
  // one for an earlier send, is ignored), and its journal entry.
  std::string sending_channel_;
  size_t sending_size_ = 0;
  uint64_t sends_ = 0;
  std::optional<uint64_t> awaiting_;
  size_t awaiting_entry_ = 0;
  size_t journal_size_ = 0;
  // Shared with the callbacks handed to the host; they check it before
  // touching the runner.
  std::shared_ptr<bool> alive_;
};

// A short readable summary of a message for the journal: its size and the
// printable text runs it carries, e.g. `34 bytes "__FIRAPP_DEFAULT"`.
std::string DescribeBytes(const std::vector<uint8_t>& bytes);

}  // namespace velko_engine
