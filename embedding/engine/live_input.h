// LiveInput: standard input read line by line on a thread of its own, each
// line handed to the platform thread through its message loop, so that thread
// never waits for input.
//
//   std::unique_ptr<LiveInput> input = LiveInput::Start(
//       [&](std::string_view line, bool too_long) { runner.AddLiveLine(...); },
//       [&] { runner.EndLiveInput(); });
//
// The callbacks run on the thread that called Start, from its message loop:
// `on_line` for each line (without its line end; a line longer than
// ScriptRunner::kMaxLiveLine bytes comes cut, with `too_long`), then `on_end`
// once at the end of the input, after a read error, or at once when the
// process has no standard input. A last line without a line end counts. A
// read of no bytes ends the input only at the end of a file or on a console
// (Ctrl+Z); from a pipe it is a zero-length write, and on a console with
// ERROR_OPERATION_ABORTED it is Ctrl+C, and reading goes on after both.
//
// Destroying the LiveInput stops the callbacks. A reader blocked in a read
// then ends with the process, never touching the destroyed object.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string_view>

#include "win_handles.h"

namespace velko_engine {

class LiveInput {
 public:
  using LineHandler = std::function<void(std::string_view line, bool too_long)>;

  // Null when the reader cannot be started; the caller then ends the input
  // itself.
  static std::unique_ptr<LiveInput> Start(LineHandler on_line,
                                          std::function<void()> on_end);
  ~LiveInput();

  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  // What the reader and the platform thread share.
  struct Shared;

 private:
  LiveInput() = default;

  static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message,
                                          WPARAM wparam, LPARAM lparam);
  void Deliver();

  LineHandler on_line_;
  std::function<void()> on_end_;
  std::shared_ptr<Shared> shared_;
  // A message-only window on the platform thread that the reader wakes.
  UniqueWindow window_;
  bool ended_ = false;
  // Cleared when the object goes; a callback may destroy it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velko_engine
