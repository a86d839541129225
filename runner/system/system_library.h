// Functions of a system library loaded at run time, for the libraries only
// the crash writer or the uploader need: loaded from the system folder only,
// so a DLL of the same name beside the program or in the current folder is
// never picked up, and never loaded into a VELKO that does not need it.
//
//   HMODULE module = LoadSystemLibrary(L"winhttp.dll");
//   decltype(&::WinHttpOpen) open = nullptr;
//   if (!ResolveFunction(module, "WinHttpOpen", &open)) ...;
#pragma once

#include <windows.h>

inline HMODULE LoadSystemLibrary(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// False when `module` is null or lacks `name`.
template <typename Function>
bool ResolveFunction(HMODULE module, const char* name, Function* function) {
  if (module == nullptr) return false;
  // Through void*: a FARPROC is no function type of its own.
  *function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *function != nullptr;
}
