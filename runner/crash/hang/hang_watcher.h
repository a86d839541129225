// Watches VELKO's UI thread from a thread of VELKO's own and has the crash
// writer standing by write a hang dump when the thread stops responding:
// a message waited for it for the threshold (hang_threshold.h) without
// being taken. One dump per hang: after a dump, the watcher waits until the
// thread takes messages again, and a later hang gives another dump.
//
// The watching costs nothing while VELKO waits for input: the watcher sleeps
// until the UI thread takes a message (ui_activity.h). While the thread is
// at work it posts a probe, a message to a window of its own, at most once
// a second, and waits for the thread to take it; any message loop takes
// it, a modal one included, so a thread that works through messages (a
// flood of work done in slices, a window being dragged) is never hung.
//
// Inside VELKO rather than in the writer: the thread costs nothing at a
// crash, sleeps while VELKO does, and knows when the UI thread works, which
// the writer could only learn by sending it a message every so often.
//
//   HangWatcher watcher;              // lives as long as the message loop
//   ...                               // on the UI thread, at the first frame:
//   watcher.StartLater(ConfiguredHangThreshold(), 1000);
//   while (GetMessageW(&message, nullptr, 0, 0)) {
//     watcher.Take();
//     DispatchMessageW(&message);
//     watcher.Finish();
//   }
//   watcher.Stop();
#pragma once

#include <windows.h>

#include <cstdint>

#include "runner/crash/hang/ui_activity.h"
#include "runner/system/unique_handle.h"

// The threshold this build and this process's environment choose
// (hang_threshold.h).
uint32_t ConfiguredHangThreshold();

class HangWatcher {
 public:
  HangWatcher() = default;
  ~HangWatcher();
  HangWatcher(const HangWatcher&) = delete;
  HangWatcher& operator=(const HangWatcher&) = delete;

  // On the UI thread: makes the probe window and starts watching this
  // thread. False (and nothing watched) when either cannot be made.
  bool Start(uint32_t threshold_milliseconds);
  // On the UI thread: Start()s `delay_milliseconds` from now, from a timer of
  // this thread (which a modal loop runs too), so that start-up does not wait
  // for the window and the thread. One watcher a process.
  void StartLater(uint32_t threshold_milliseconds,
                  unsigned int delay_milliseconds);

  // Stops the watching thread and waits for it (a bounded time), once the
  // message loop ended: nothing takes a probe any more.
  void Stop();

  // On the UI thread, from its message loop.
  void Take() {
    if (activity_.Take()) SetEvent(wake_.get());
  }
  void Finish() { activity_.Finish(); }

 private:
  static DWORD WINAPI Watch(void* watcher);
  static void CALLBACK OnStartTimer(HWND window, UINT message, UINT_PTR timer,
                                    DWORD time);
  static LRESULT CALLBACK ProbeWindowProcedure(HWND window, UINT message,
                                               WPARAM wparam, LPARAM lparam);
  void Run();
  // Posts a probe and waits for the UI thread to take it; at a hang, asks
  // for the dump and waits on. False when the watcher is to stop.
  bool Probe();

  // The watcher whose StartLater() timer runs, on the UI thread.
  static HangWatcher* starting_;

  UiActivity activity_;
  uint32_t threshold_ = 0;
  UINT_PTR start_timer_ = 0;
  DWORD ui_thread_id_ = 0;
  HWND probe_window_ = nullptr;
  UniqueHandle wake_;      // auto-reset: the UI thread took a message
  UniqueHandle answered_;  // manual-reset: the UI thread took the probe
  UniqueHandle stop_;
  UniqueHandle thread_;
};
