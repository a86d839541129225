/*
 * Loads dbghelp.dll and looks up by name each function the crash writer calls. The pointers can be
 * used only after Load has succeeded and while this object lives, since its destructor unloads the
 * library.
 */
#include "runner/crash/writer/dbghelp_library.h"

#include "runner/crash/reports/reports_folder.h"
#include "runner/system/system_library.h"

DbgHelpLibrary::~DbgHelpLibrary() {
  if (module_ != nullptr) FreeLibrary(module_);
}

bool DbgHelpLibrary::Load(std::wstring* error) {
  if (module_ == nullptr) {
    module_ = LoadSystemLibrary(L"dbghelp.dll");
  }
  if (module_ == nullptr) {
    *error = L"cannot load dbghelp.dll " + DescribeWindowsError(GetLastError());
    return false;
  }
  // Stops at the first missing name, so the pointers after it aren't filled; the library stays
  // loaded until the destructor.
  if (!ResolveFunction(module_, "MiniDumpWriteDump", &MiniDumpWriteDump) ||
      !ResolveFunction(module_, "SymSetOptions", &SymSetOptions) ||
      !ResolveFunction(module_, "SymInitialize", &SymInitialize) ||
      !ResolveFunction(module_, "SymCleanup", &SymCleanup) ||
      !ResolveFunction(module_, "StackWalk64", &StackWalk64) ||
      !ResolveFunction(module_, "SymFunctionTableAccess64",
                       &SymFunctionTableAccess64) ||
      !ResolveFunction(module_, "SymGetModuleBase64", &SymGetModuleBase64)) {
    *error = L"dbghelp.dll lacks a function the crash handler needs";
    return false;
  }
  return true;
}
