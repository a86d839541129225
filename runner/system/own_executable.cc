/*
 * Asks Windows for the running program's path through a fixed buffer.
 */
#include "runner/system/own_executable.h"

#include <windows.h>

std::wstring OwnExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result of MAX_PATH (260) means a cut path, so 259 characters is the longest accepted.
  return length == 0 || length >= MAX_PATH ? std::wstring()
                                           : std::wstring(path, length);
}
