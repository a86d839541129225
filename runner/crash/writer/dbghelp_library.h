// dbghelp.dll, loaded at crash time only and only from the system folder, so
// that a dbghelp.dll beside the program or in the current folder is never
// picked up.
//
//   DbgHelpLibrary dbghelp;
//   if (!dbghelp.Load(&error)) ...;
//   dbghelp.MiniDumpWriteDump(...);
//
// dbghelp is not thread-safe: one thread at a time uses it.
#pragma once

#include <windows.h>
// The debug helper's types need <windows.h> first.
#include <dbghelp.h>

#include <string>

class DbgHelpLibrary {
 public:
  DbgHelpLibrary() = default;
  ~DbgHelpLibrary();

  DbgHelpLibrary(const DbgHelpLibrary&) = delete;
  DbgHelpLibrary& operator=(const DbgHelpLibrary&) = delete;

  // False, with the reason in `error`, when the library or one of its
  // functions is missing.
  bool Load(std::wstring* error);

  decltype(&::MiniDumpWriteDump) MiniDumpWriteDump = nullptr;
  decltype(&::SymSetOptions) SymSetOptions = nullptr;
  decltype(&::SymInitialize) SymInitialize = nullptr;
  decltype(&::SymCleanup) SymCleanup = nullptr;
  decltype(&::StackWalk64) StackWalk64 = nullptr;
  decltype(&::SymFunctionTableAccess64) SymFunctionTableAccess64 = nullptr;
  decltype(&::SymGetModuleBase64) SymGetModuleBase64 = nullptr;

 private:
  HMODULE module_ = nullptr;
};
