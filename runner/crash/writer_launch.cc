/*
 * Builds a quoted command line from this executable's own path and starts it again through
 * CreateProcessW, using an attribute list to narrow handle inheritance to the given handles.
 * Without a usable list the start still goes ahead, with ordinary inheritance.
 */
#include "writer_launch.h"

#include <cwchar>

bool LaunchCrashWriter(const HANDLE* handles, size_t count,
                       const wchar_t* environment, DWORD flags,
                       WriterLaunchBuffers* buffers,
                       PROCESS_INFORMATION* info) {
  constexpr DWORD kCapacity =
      sizeof(buffers->executable) / sizeof(buffers->executable[0]);
  const DWORD length =
      GetModuleFileNameW(nullptr, buffers->executable, kCapacity);
  // GetModuleFileNameW returns the full capacity when it cuts the path off, so that counts as
  // failure. The longest accepted path, 2047 characters, puts the terminator at index 2049 of a
  // 2051-character buffer.
  if (length == 0 || length >= kCapacity || count > 4) return false;
  buffers->command_line[0] = L'"';
  std::wmemcpy(buffers->command_line + 1, buffers->executable, length);
  buffers->command_line[length + 1] = L'"';
  buffers->command_line[length + 2] = L'\0';

  // The attribute list keeps a pointer to this array, so the array must outlive the list.
  HANDLE inherited[4] = {};
  for (size_t i = 0; i < count; ++i) inherited[i] = handles[i];
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup.StartupInfo);
  SIZE_T size = 0;
  // This call fails by design and only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffers->attributes);
  if (size <= sizeof(buffers->attributes) &&
      InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  inherited, count * sizeof(HANDLE), nullptr,
                                  nullptr)) {
      startup.StartupInfo.cb = sizeof(startup);
      startup.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else {
      DeleteProcThreadAttributeList(list);
    }
  }
  if (environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  const BOOL started = CreateProcessW(
      buffers->executable, buffers->command_line, nullptr, nullptr, TRUE, flags,
      const_cast<wchar_t*>(environment), nullptr, &startup.StartupInfo, info);
  if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(list);
  return started != FALSE;
}
