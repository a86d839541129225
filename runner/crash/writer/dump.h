// Writes the dump of a crashed process into the crash reports folder (see
// reports_folder.h).
//
// The dump holds the threads and their stacks, the modules, the exception
// record and the handle data, and, when the stacks were walked, a user stream
// of them (stacks.h). It holds no heap memory, so none of the app's
// options, keys or user data. The dump is written under a temporary name and
// renamed when complete, so the folder never shows half a dump.
//
//   CrashDumpTarget target = {process, pid, tid, pointers, time, false};
//   CrashDumpOutcome outcome = WriteCrashDump(target);
//   if (!outcome.written) ...;  // outcome.reason says why
//
// A hang dump (hang_marks.h) is written the same way from a running process:
// its UI thread is stopped while the dump is written, and goes on after.
#pragma once

#include <windows.h>

#include <string>

struct CrashDumpTarget {
  HANDLE process = nullptr;
  DWORD process_id = 0;
  DWORD thread_id = 0;  // the thread that crashed
  // Its EXCEPTION_POINTERS, an address in the crashed process.
  EXCEPTION_POINTERS* exception_pointers = nullptr;
  SYSTEMTIME crash_time = {};  // UTC
  // The caller is the crashed process itself: the stacks are not walked
  // (that needs the other threads suspended, which only another process can
  // do safely).
  bool in_process = false;
  // A hang, not a crash: `thread_id` is the UI thread, which left a message
  // waiting for `hang_milliseconds` (the threshold being `hang_threshold`);
  // no exception pointers, and crash_time is the time of the hang.
  bool hang = false;
  DWORD hang_milliseconds = 0;
  DWORD hang_threshold = 0;
};

struct CrashDumpOutcome {
  bool written = false;
  std::wstring path;    // when written
  std::wstring reason;  // when not
};

CrashDumpOutcome WriteCrashDump(const CrashDumpTarget& target);
