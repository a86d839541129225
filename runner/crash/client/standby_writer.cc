/*
 * Starts the writer process ahead of time and later hands it crashes and hangs through a
 * CrashRequest in shared memory. Start() prepares the mapping, the events and the job, and lets
 * the suspended writer run only once the request is handed over. After that a request means
 * filling fields in the shared view and setting an event. A crash waits for the writer to end; a
 * hang dump does not wait.
 */
#include "runner/crash/client/standby_writer.h"

#include <new>

#include "runner/crash/client/writer_launch.h"
#include "runner/crash/handover/request_handover.h"

// The answer counts only once the writer process has ended, so its end is the signal that the
// request's outcome is complete.
WriterResult AwaitCrashWriter(HANDLE writer, const CrashRequest& request) {
  if (WaitForSingleObject(writer, kWriterWaitMilliseconds) != WAIT_OBJECT_0) {
    TerminateProcess(writer, 1);
    // Termination is asynchronous, so this gives the process up to five seconds to be gone.
    WaitForSingleObject(writer, 5000);
    return WriterResult::kTimedOut;
  }
  if (request.written == 0 && request.reason[0] == L'\0') {
    return WriterResult::kUnavailable;  // it ended without an answer
  }
  return WriterResult::kAnswered;
}

bool StandbyWriter::Start() {
  wchar_t name[kRequestNameLength + 1];
  mapping_ = CreateRequestMapping(name);
  if (!mapping_) return false;
  // Mapped for the life of the process: the crash handler reads the answer
  // from it.
  void* view = MapViewOfFile(mapping_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0,
                             0, sizeof(CrashRequest));
  if (view == nullptr) return false;
  // Manual-reset: once a crash is signalled, the event stays set.
  request_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  hang_event_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  WriterEnvironment environment;
  if (!request_event_ || !hang_event_ || !environment.Prepare()) {
    UnmapViewOfFile(view);
    return false;
  }
  // Filled in before the writer is launched, so it cannot see a half-made request.
  request_ = new (view) CrashRequest();
  request_->magic = CrashRequest::kMagic;
  request_->size = sizeof(CrashRequest);
  request_->process_id = GetCurrentProcessId();

  // The job ends the writer when this process ends, also when it is killed;
  // the writer's own wait on this process is the second line.
  job_.reset(CreateJobObjectW(nullptr, nullptr));
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // The crash uploader the writer starts leaves the job: it finishes its
    // upload after VELKO and the writer ended.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    // Without the kill-on-close limit the job would not end the writer, so it is dropped and the
    // start goes on.
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof(limits))) {
      job_.reset();
    }
  }

  // Static, which keeps about 8 KB of path buffers off the stack.
  static WriterLaunchBuffers buffers;
  PROCESS_INFORMATION info = {};
  if (!LaunchCrashWriter(environment.With(name), CREATE_NO_WINDOW, &buffers,
                         &info)) {
    return false;
  }
  writer_.reset(info.hProcess);
  const UniqueHandle thread(info.hThread);
  // The writer is still suspended here, so it joins the job before it can start any process.
  if (job_ && !AssignProcessToJobObject(job_.get(), writer_.get())) {
    job_.reset();
  }
  // The request must be complete before the thread resumes. If either step fails, the writer is
  // stopped, since a suspended process would otherwise linger.
  if (!HandOverRequest(writer_.get(), info.dwProcessId, request_event_.get(),
                       hang_event_.get(), request_) ||
      ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    TerminateProcess(writer_.get(), 1);
    writer_.reset();
    return false;
  }
  return true;
}

// A process handle is signalled when the process ends, so a zero wait that times out means it
// still runs.
bool StandbyWriter::Running() const {
  return writer_ && WaitForSingleObject(writer_.get(), 0) == WAIT_TIMEOUT;
}

WriterResult StandbyWriter::Request(DWORD thread_id,
                                    EXCEPTION_POINTERS* pointers,
                                    const SYSTEMTIME& crash_time,
                                    CrashRequest** answer) {
  if (!Running()) return WriterResult::kUnavailable;
  request_->thread_id = thread_id;
  request_->exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  request_->crash_time = crash_time;
  // The fields are set before the event that wakes the writer. If the event cannot be set, waiting
  // would cost the full minute for nothing.
  if (!SetEvent(request_event_.get())) return WriterResult::kUnavailable;
  const WriterResult result = AwaitCrashWriter(writer_.get(), *request_);
  *answer = request_;
  return result;
}

bool StandbyWriter::RequestHangDump(DWORD thread_id, DWORD milliseconds,
                                    DWORD threshold,
                                    const SYSTEMTIME& hang_time) {
  if (!Running()) return false;
  // Hangs have fields of their own, so a crash reported during a hang dump does not overwrite
  // them.
  request_->hang_thread_id = thread_id;
  request_->hang_milliseconds = milliseconds;
  request_->hang_threshold = threshold;
  request_->hang_time = hang_time;
  return SetEvent(hang_event_.get()) != FALSE;
}
