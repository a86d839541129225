// LiveInput: standard input read line by line on a thread of its own, and
// taken by the platform thread one line at a time, so that thread never waits
// for input and never holds more of it than it is running.
//
//   std::unique_ptr<LiveInput> input =
//       LiveInput::Start([&] { runner.LiveInputReady(); });
//   ScriptRunner::LiveLine line = input->Take();  // kLine, kWaiting or kEnded
//
// Take() hands out the lines in order (without their line ends; a line longer
// than ScriptRunner::kMaxLiveLine bytes comes cut, with `too_long`), then
// kEnded for good at the end of the input, after a read error, or at once when
// the process has no standard input. A last line without a line end counts.
// After kWaiting, `on_ready` runs once, on the thread that called Start and
// from its message loop, when a line or the end is there. A read of no bytes
// ends the input only at the end of a file or on a console (Ctrl+Z); from a
// pipe it is a zero-length write, and on a console with
// ERROR_OPERATION_ABORTED it is Ctrl+C, and reading goes on after both.
//
// Bounded: the reader stops reading while kMaxQueuedLines lines or
// kMaxQueuedBytes bytes wait to be taken, so a writer far ahead of the steps
// waits in its write (the pipe is full) instead of filling memory. The wake-up
// costs one posted message when the platform thread had found no line, and the
// reader is woken only when the backlog has shrunk to half.
//
// Destroying the LiveInput stops `on_ready`. A reader blocked in a read then
// ends with the process, never touching the destroyed object.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "script_runner.h"
#include "win_handles.h"

namespace velko_engine {

class LiveInput {
 public:
  static constexpr size_t kMaxQueuedLines = 1024;
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  // Null when the reader cannot be started; the caller then ends the input
  // itself.
  static std::unique_ptr<LiveInput> Start(std::function<void()> on_ready);
  ~LiveInput();

  // The next line, kWaiting when none is there yet, or kEnded.
  ScriptRunner::LiveLine Take();
  // Lines read and not taken yet.
  size_t Backlog() const;

  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  // What the reader and the platform thread share.
  struct Shared;

 private:
  LiveInput() = default;

  static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message,
                                          WPARAM wparam, LPARAM lparam);

  std::function<void()> on_ready_;
  std::shared_ptr<Shared> shared_;
  // A message-only window on the platform thread that the reader wakes.
  UniqueWindow window_;
};

}  // namespace velko_engine
