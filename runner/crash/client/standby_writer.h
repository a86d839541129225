// The crash writer started ahead of time: VELKO.exe started again (writer.h),
// waiting for a crash of this process or for its end, so that at a crash
// nothing has to be created, allocated or loaded in the crashed process.
//
// Start() runs well before any crash (after the first frame) and may use the
// heap; everything else runs at a crash and uses only what Start() prepared:
//
//   StandbyWriter writer;
//   writer.Start();                       // off the start-up path
//   ...                                   // at a crash:
//   if (writer.Running()) {
//     CrashRequest* answer = nullptr;
//     WriterResult result = writer.Request(thread_id, pointers, time, &answer);
//   }
//
// While this process runs on, the writer also writes hang dumps of it
// (RequestHangDump, from the hang watcher's thread): it writes each and goes
// on standing by.
//
// The writer ends with this process whichever way it ends: it waits on a
// handle of this process as well as on the request, and it runs in a job
// that ends it when this process's handle of the job closes (where the
// system allows the job). A writer that is killed only leaves Running()
// false; the crash handler then does without it.
#pragma once

#include <windows.h>

#include "runner/crash/handover/request.h"
#include "runner/system/unique_handle.h"

enum class WriterResult {
  kAnswered,     // the request holds the writer's outcome
  kUnavailable,  // it could not start, or it ended without an answer
  kTimedOut,     // it did not finish in time and was stopped
};

// How long a crashed process waits for the writer; a writer that takes longer
// is stopped. Writing a dump takes well under a second on Windows, but several
// seconds under Wine on a busy machine.
inline constexpr DWORD kWriterWaitMilliseconds = 60000;

// Waits for a writer that has the request, and stops it when it takes too
// long.
WriterResult AwaitCrashWriter(HANDLE writer, const CrashRequest& request);

class StandbyWriter {
 public:
  StandbyWriter() = default;
  StandbyWriter(const StandbyWriter&) = delete;
  StandbyWriter& operator=(const StandbyWriter&) = delete;

  // Starts the writer; false when it could not.
  bool Start();
  // True while the writer started and still runs.
  bool Running() const;
  // Hands the crash to the writer and waits for it; on kAnswered, `answer`
  // points at the outcome.
  WriterResult Request(DWORD thread_id, EXCEPTION_POINTERS* pointers,
                       const SYSTEMTIME& crash_time, CrashRequest** answer);
  // Has the writer write a hang dump: `thread_id` (the UI thread) left a
  // message waiting for `milliseconds`, `threshold` being the limit. Returns
  // at once; false when there is no writer to ask. One hang at a time.
  bool RequestHangDump(DWORD thread_id, DWORD milliseconds, DWORD threshold,
                       const SYSTEMTIME& hang_time);

 private:
  UniqueHandle mapping_;
  CrashRequest* request_ = nullptr;  // in the view of mapping_
  UniqueHandle request_event_;
  UniqueHandle hang_event_;  // auto-reset: one dump for each time it is set
  UniqueHandle job_;
  UniqueHandle writer_;
};
