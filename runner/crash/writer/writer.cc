#include "runner/crash/writer/writer.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "runner/crash/handover/request.h"
#include "runner/crash/handover/request_view.h"
#include "runner/crash/uploader/uploader.h"
#include "runner/crash/writer/dump.h"
#include "runner/system/unique_handle.h"

namespace {

// The writer itself must never hang or leave a dialog behind: a crash in it
// ends it at once, and the crashed process goes on without it.
LONG WINAPI EndWriterAtOnce(EXCEPTION_POINTERS* pointers) {
  TerminateProcess(GetCurrentProcess(),
                   pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Opens the request mapping the variable names, and removes the variable
// so that no child inherits it; false when there is none.
bool OpenNamedRequest(UniqueHandle* mapping) {
  wchar_t value[kRequestNameLength + 2] = {};
  const DWORD length = GetEnvironmentVariableW(
      kCrashWriterVariable, value, sizeof(value) / sizeof(value[0]));
  if (length == 0) return false;
  SetEnvironmentVariableW(kCrashWriterVariable, nullptr);
  if (length >= sizeof(value) / sizeof(value[0])) return false;
  return OpenRequestMapping(value, length, mapping);
}

enum class Awaited { kCrash, kHang, kEnd };

// Waits for the crash, a hang, or the end of the process that would crash.
Awaited AwaitCrashOrHang(HANDLE process, HANDLE request_event,
                         HANDLE hang_event) {
  if (request_event == nullptr) return Awaited::kCrash;  // it happened already
  // A crash comes first when both are set: the crash is what ends VELKO.
  const HANDLE handles[3] = {request_event, process, hang_event};
  const DWORD count = hang_event != nullptr ? 3 : 2;
  // A handle that is no event (or no handle) fails the wait or ends it at
  // once; the crash fields are checked afterwards either way.
  switch (WaitForMultipleObjects(count, handles, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
      return Awaited::kCrash;
    case WAIT_OBJECT_0 + 2:
      return Awaited::kHang;
    default:
      return Awaited::kEnd;
  }
}

// Writes a hang dump of the running VELKO; it goes on meanwhile, its UI
// thread stopped only while the dump is written.
void WriteHangDump(HANDLE process, DWORD process_id,
                   const CrashRequest& request) {
  CrashDumpTarget target;
  target.process = process;
  target.process_id = process_id;
  target.thread_id = request.hang_thread_id;
  target.crash_time = request.hang_time;
  target.hang = true;
  target.hang_milliseconds = request.hang_milliseconds;
  target.hang_threshold = request.hang_threshold;
  if (target.thread_id == 0) return;
  if (WriteCrashDump(target).written) StartCrashUploaderIfDue();
}

void CopyText(const std::wstring& text, wchar_t* out, size_t capacity) {
  const size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::wmemcpy(out, text.data(), length);
  out[length] = L'\0';
}

}  // namespace

bool RunCrashWriterIfRequested(int* exit_code) {
  UniqueHandle mapping;
  if (!OpenNamedRequest(&mapping)) return false;
  const UniqueMappedView view(
      MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  CrashRequest* request = CheckedCrashRequest(view.get());
  if (request == nullptr) return false;
  // Both handles were given to this process alone (request_handover.h).
  const UniqueHandle process(reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(request->process_handle)));
  const DWORD process_id = request->process_id;
  // Not owned: they are checked only by the wait, and the writer's end
  // closes them.
  const HANDLE request_event =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request->request_event));
  const HANDLE hang_event =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request->hang_event));

  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(EndWriterAtOnce);

  *exit_code = 0;
  for (;;) {
    const Awaited awaited =
        AwaitCrashOrHang(process.get(), request_event, hang_event);
    // VELKO ended without a crash: nothing (more) to write.
    if (awaited == Awaited::kEnd) return true;
    if (awaited == Awaited::kCrash) break;
    // VELKO may write the mapping at any time: the hang fields are copied
    // once and checked by the dump.
    const CrashRequest hang = *request;
    WriteHangDump(process.get(), process_id, hang);
  }

  // VELKO may write the mapping at any time: each field is read once, here,
  // and checked.
  CrashDumpTarget target;
  target.process = process.get();
  target.process_id = process_id;
  target.thread_id = request->thread_id;
  target.exception_pointers = reinterpret_cast<EXCEPTION_POINTERS*>(
      static_cast<uintptr_t>(request->exception_pointers));
  target.crash_time = request->crash_time;
  if (target.thread_id == 0 || target.exception_pointers == nullptr) {
    *exit_code = 1;
    return true;  // no crash named: VELKO then writes the dump itself
  }
  const CrashDumpOutcome outcome = WriteCrashDump(target);

  CopyText(outcome.path, request->dump_path,
           sizeof(request->dump_path) / sizeof(request->dump_path[0]));
  CopyText(outcome.reason, request->reason,
           sizeof(request->reason) / sizeof(request->reason[0]));
  request->written = outcome.written ? 1 : 0;
  *exit_code = outcome.written ? 0 : 1;
  // The upload runs in a process of its own, so the crashed VELKO, which
  // waits for this one to end, never waits for the network.
  if (outcome.written) StartCrashUploaderIfDue();
  return true;
}
