/*
 * Opens the mapping a writer was told of and accepts the request in it only after checks that each
 * clear the way for the next: the name before the open, the memory's state before the first read,
 * the fields before the handle.
 */
#include "runner/crash/handover/request_view.h"

#include <cstdint>

bool OpenRequestMapping(const wchar_t* name, size_t length,
                        UniqueHandle* mapping) {
  if (length != kRequestNameLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = name[i];
    // Index 8 past the prefix is the dash; the rest are upper-case hex digits, so a lower-case f
    // is refused.
    const bool fits =
        i < kRequestNamePrefixLength ? c == kRequestNamePrefix[i]
        : i == kRequestNamePrefixLength + 8
            ? c == L'-'
            : (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F');
    if (!fits) return false;
  }
  mapping->reset(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name));
  return static_cast<bool>(*mapping);
}

CrashRequest* CheckedCrashRequest(void* view) {
  // A view is at least a page, which holds a request (request.h): only its
  // state and protection can be wrong.
  MEMORY_BASIC_INFORMATION region = {};
  if (view == nullptr ||
      VirtualQuery(view, &region, sizeof(region)) != sizeof(region) ||
      region.State != MEM_COMMIT || region.Protect != PAGE_READWRITE) {
    return nullptr;
  }
  auto* request = static_cast<CrashRequest*>(view);
  if (request->magic != CrashRequest::kMagic ||
      request->size != sizeof(CrashRequest) || request->process_id == 0 ||
      request->writer_process_id != GetCurrentProcessId()) {
    return nullptr;
  }
  const HANDLE process =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(request->process_handle));
  // GetProcessId() gives 0 on failure, which cannot match: process_id was found nonzero above.
  if (process == nullptr || GetProcessId(process) != request->process_id) {
    return nullptr;
  }
  return request;
}
