#include "writer.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "dump.h"
#include "request.h"
#include "unique_handle.h"

namespace {

// The writer itself must never hang or leave a dialog behind: a crash in it
// ends it at once, and the crashed process goes on without it.
LONG WINAPI EndWriterAtOnce(EXCEPTION_POINTERS* pointers) {
  TerminateProcess(GetCurrentProcess(),
                   pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Reads the variable's value as a handle; false when there is none.
bool RequestHandle(HANDLE* handle) {
  wchar_t value[32] = {};
  const DWORD length = GetEnvironmentVariableW(
      kCrashWriterVariable, value, sizeof(value) / sizeof(value[0]));
  if (length == 0) return false;
  SetEnvironmentVariableW(kCrashWriterVariable, nullptr);
  if (length >= sizeof(value) / sizeof(value[0])) return false;
  uint64_t number = 0;
  for (DWORD i = 0; i < length; ++i) {
    const wchar_t c = value[i];
    int digit = -1;
    if (c >= L'0' && c <= L'9') digit = c - L'0';
    if (c >= L'A' && c <= L'F') digit = c - L'A' + 10;
    if (digit < 0 || i >= 16) return false;
    number = number << 4 | static_cast<uint64_t>(digit);
  }
  if (number == 0) return false;
  *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
  return true;
}

// The request in `view`, or null when it is none. The view must be committed
// read-write memory large enough for a request before a byte of it is read:
// a mapping created with SEC_RESERVE maps without failing but faults on the
// first read.
CrashRequest* ValidRequest(void* view) {
  MEMORY_BASIC_INFORMATION region = {};
  if (view == nullptr ||
      VirtualQuery(view, &region, sizeof(region)) != sizeof(region) ||
      region.State != MEM_COMMIT || region.Protect != PAGE_READWRITE ||
      region.RegionSize < sizeof(CrashRequest)) {
    return nullptr;
  }
  auto* request = static_cast<CrashRequest*>(view);
  if (request->magic != CrashRequest::kMagic ||
      request->size != sizeof(CrashRequest) || request->process_id == 0) {
    return nullptr;
  }
  const HANDLE process =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request->process_handle));
  if (process == nullptr || GetProcessId(process) != request->process_id) {
    return nullptr;
  }
  return request;
}

// Waits for the crash, or for the end of the process that would crash; true
// at a crash.
bool AwaitCrash(HANDLE process, HANDLE request_event) {
  if (request_event == nullptr) return true;  // the crash happened already
  const HANDLE handles[2] = {request_event, process};
  // A handle that is no event (or no handle) fails the wait or ends it at
  // once; the crash fields are checked afterwards either way.
  return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

void CopyText(const std::wstring& text, wchar_t* out, size_t capacity) {
  const size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::wmemcpy(out, text.data(), length);
  out[length] = L'\0';
}

}  // namespace

bool RunCrashWriterIfRequested(int* exit_code) {
  HANDLE mapping_handle = nullptr;
  if (!RequestHandle(&mapping_handle)) return false;
  // Only a handle that turns out to be our mapping is ours to close.
  const UniqueMappedView view(
      MapViewOfFile(mapping_handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  CrashRequest* request = ValidRequest(view.get());
  if (request == nullptr) return false;
  const UniqueHandle mapping(mapping_handle);
  const UniqueHandle process(reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(request->process_handle)));
  const DWORD process_id = request->process_id;
  // Not owned: it is checked only by the wait, and the writer's end closes
  // it.
  const HANDLE request_event =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request->request_event));

  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(EndWriterAtOnce);

  *exit_code = 0;
  // VELKO ended without a crash: nothing to write.
  if (!AwaitCrash(process.get(), request_event)) return true;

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
  return true;
}
