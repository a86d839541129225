/*
 * Prepares what VELKO shares with the crash writer: a uniquely named request mapping, then handles
 * that are valid inside the writer's process. The writer must already exist when handles are
 * handed over, but must not read the request until HandOverRequest has returned true.
 */
#include "runner/crash/handover/request_handover.h"

#include <atomic>
#include <cstdint>

namespace {

// How many names to try before giving up: a clash means someone made an
// object of that name first, on purpose or not.
constexpr int kNameAttempts = 16;

// Gives `handle` to `writer` with `access` only; 0 when it could not.
uint64_t DuplicateInto(HANDLE writer, HANDLE handle, DWORD access) {
  HANDLE copy = nullptr;
  // With options 0 the copy gets exactly `access`, not the source handle's rights.
  if (!DuplicateHandle(GetCurrentProcess(), handle, writer, &copy, access,
                       FALSE, 0)) {
    return 0;
  }
  return reinterpret_cast<uintptr_t>(copy);
}

}  // namespace

UniqueHandle CreateRequestMapping(wchar_t (&name)[kRequestNameLength + 1]) {
  static std::atomic<uint32_t> counter{0};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    // The counter separates calls within one tick: counts 4 and 5 give neighbouring numbers.
    // Overflow merely wraps.
    const uint64_t unique =
        static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15u +
        counter.fetch_add(1);
    FormatRequestName(GetCurrentProcessId(), unique, name);
    UniqueHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                            PAGE_READWRITE, 0,
                                            sizeof(CrashRequest), name));
    if (!mapping) return mapping;
    // On a clash the call still succeeds, but opens the existing object; that handle is closed and
    // another name tried.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return mapping;
  }
  return UniqueHandle();
}

bool HandOverRequest(HANDLE writer, DWORD writer_process_id,
                     HANDLE request_event, HANDLE hang_event,
                     CrashRequest* request) {
  const uint64_t process =
      DuplicateInto(writer, GetCurrentProcess(), kWriterProcessAccess);
  if (process == 0) return false;
  uint64_t event = 0;
  if (request_event != nullptr) {
    event = DuplicateInto(writer, request_event, SYNCHRONIZE);
    if (event == 0) return false;
  }
  uint64_t hang = 0;
  if (hang_event != nullptr) {
    hang = DuplicateInto(writer, hang_event, SYNCHRONIZE);
    if (hang == 0) return false;
  }
  // Filled in only once every duplication has succeeded, so a failure leaves the request
  // unchanged.
  request->writer_process_id = writer_process_id;
  request->process_handle = process;
  request->request_event = event;
  request->hang_event = hang;
  return true;
}
