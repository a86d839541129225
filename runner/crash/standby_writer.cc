/*
 * Keeps a second process waiting to write this process's crash dump. Start puts a CrashRequest in
 * shared memory, launches the writer suspended with the handles it needs, ties it to a job and
 * lets it run. At a crash, Request fills in the crash fields, sets the event and waits through
 * AwaitCrashWriter; the outcome comes back in the same shared memory. Start must have succeeded
 * before Request can get an answer.
 */
#include "standby_writer.h"

#include <cwchar>
#include <new>
#include <string>

#include "writer_launch.h"

namespace {

// This process's environment with the writer's variable set to `value`.
std::wstring WriterEnvironment(const wchar_t* value) {
  std::wstring block;
  const std::wstring prefix = std::wstring(kCrashWriterVariable) + L"=";
  wchar_t* const strings = GetEnvironmentStringsW();
  if (strings != nullptr) {
    // The block is a run of null-terminated strings ended by an empty one.
    for (const wchar_t* entry = strings; *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
      // An inherited value is dropped so that the variable appears once. The prefix includes "=",
      // so a longer name that merely begins the same is kept; case is ignored, as Windows does for
      // variable names.
      if (_wcsnicmp(entry, prefix.c_str(), prefix.size()) == 0) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  block.append(prefix).append(value);
  block.push_back(L'\0');
  // The first null ends the last string, this one ends the block.
  block.push_back(L'\0');
  return block;
}

// Handles are inheritable only while the writer starts, so that no other
// child of this process (a plugin's, say) ever gets them.
void SetInheritable(const HANDLE* handles, size_t count, bool inheritable) {
  for (size_t i = 0; i < count; ++i) {
    SetHandleInformation(handles[i], HANDLE_FLAG_INHERIT,
                         inheritable ? HANDLE_FLAG_INHERIT : 0);
  }
}

}  // namespace

WriterResult AwaitCrashWriter(HANDLE writer, const CrashRequest& request) {
  if (WaitForSingleObject(writer, kWriterWaitMilliseconds) != WAIT_OBJECT_0) {
    TerminateProcess(writer, 1);
    // TerminateProcess returns before the process is gone, so its end is awaited too, for five
    // seconds at most.
    WaitForSingleObject(writer, 5000);
    return WriterResult::kTimedOut;
  }
  // The request is read only after the writer has ended, so it can no longer change.
  if (request.written == 0 && request.reason[0] == L'\0') {
    return WriterResult::kUnavailable;  // it ended without an answer
  }
  return WriterResult::kAnswered;
}

bool StandbyWriter::Start() {
  mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                    PAGE_READWRITE, 0, sizeof(CrashRequest),
                                    nullptr));
  if (!mapping_) return false;
  // Mapped for the life of the process: the crash handler reads the answer
  // from it.
  void* view = MapViewOfFile(mapping_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0,
                             0, sizeof(CrashRequest));
  if (view == nullptr) return false;
  // A manual-reset event stays set, so a writer that starts waiting after the crash was signalled
  // still sees it.
  request_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE self = nullptr;
  if (!request_event_ ||
      !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(),
                       GetCurrentProcess(), &self, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    UnmapViewOfFile(view);
    return false;
  }
  self_.reset(self);

  request_ = new (view) CrashRequest();
  request_->magic = CrashRequest::kMagic;
  request_->size = sizeof(CrashRequest);
  request_->process_id = GetCurrentProcessId();
  request_->process_handle = reinterpret_cast<uintptr_t>(self_.get());
  request_->request_event = reinterpret_cast<uintptr_t>(request_event_.get());

  // The job ends the writer when this process ends, also when it is killed;
  // the writer's own wait on this process is the second line.
  job_.reset(CreateJobObjectW(nullptr, nullptr));
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation,
                                 &limits, sizeof(limits))) {
      // The job is optional: without it the writer still starts and relies on its own wait.
      job_.reset();
    }
  }

  wchar_t value[17];
  FormatRequestHandle(mapping_.get(), value);
  const std::wstring environment = WriterEnvironment(value);
  const HANDLE handles[3] = {mapping_.get(), self_.get(), request_event_.get()};
  static WriterLaunchBuffers buffers;
  PROCESS_INFORMATION info = {};
  SetInheritable(handles, 3, true);
  const bool started =
      LaunchCrashWriter(handles, 3, environment.c_str(),
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, &buffers, &info);
  // Taken back before the result is checked, so a failed launch leaves nothing inheritable.
  SetInheritable(handles, 3, false);
  if (!started) return false;
  writer_.reset(info.hProcess);
  const UniqueHandle thread(info.hThread);
  if (job_ && !AssignProcessToJobObject(job_.get(), writer_.get())) {
    job_.reset();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    // A writer left suspended would pass for running and use up the whole wait at a crash.
    TerminateProcess(writer_.get(), 1);
    writer_.reset();
    return false;
  }
  return true;
}

bool StandbyWriter::Running() const {
  // A process handle is signalled once the process ends, so a wait of zero that times out means it
  // still runs.
  return writer_ && WaitForSingleObject(writer_.get(), 0) == WAIT_TIMEOUT;
}

WriterResult StandbyWriter::Request(DWORD thread_id,
                                    EXCEPTION_POINTERS* pointers,
                                    const SYSTEMTIME& crash_time,
                                    CrashRequest** answer) {
  if (!Running()) return WriterResult::kUnavailable;
  // The crash fields must be complete before SetEvent, since the writer may read them as soon as
  // it wakes.
  request_->thread_id = thread_id;
  request_->exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  request_->crash_time = crash_time;
  if (!SetEvent(request_event_.get())) return WriterResult::kUnavailable;
  // From here `answer` is set whatever the result, a timeout included; the two early returns above
  // leave it untouched.
  const WriterResult result = AwaitCrashWriter(writer_.get(), *request_);
  *answer = request_;
  return result;
}
