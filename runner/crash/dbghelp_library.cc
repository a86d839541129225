/*
 * Loads the system's dbghelp.dll at run time and looks up the functions the crash code calls
 * through pointers. These pointers are usable only after Load returns true and until the
 * destructor frees the module.
 */
#include "dbghelp_library.h"

#include "reports_folder.h"

namespace {

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* function) {
  // Through void*: a FARPROC is no function type of its own.
  *function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *function != nullptr;
}

}  // namespace

DbgHelpLibrary::~DbgHelpLibrary() {
  if (module_ != nullptr) FreeLibrary(module_);
}

bool DbgHelpLibrary::Load(std::wstring* error) {
  if (module_ == nullptr) {
    // Searching System32 alone keeps a dbghelp.dll lying beside the program from being loaded
    // instead.
    module_ =
        LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  if (module_ == nullptr) {
    *error = L"cannot load dbghelp.dll " + DescribeWindowsError(GetLastError());
    return false;
  }
  // Stops at the first missing name, leaving later pointers untouched; the module stays loaded, so
  // another Load only repeats the lookups.
  if (!Resolve(module_, "MiniDumpWriteDump", &MiniDumpWriteDump) ||
      !Resolve(module_, "SymSetOptions", &SymSetOptions) ||
      !Resolve(module_, "SymInitialize", &SymInitialize) ||
      !Resolve(module_, "SymCleanup", &SymCleanup) ||
      !Resolve(module_, "StackWalk64", &StackWalk64) ||
      !Resolve(module_, "SymFunctionTableAccess64",
               &SymFunctionTableAccess64) ||
      !Resolve(module_, "SymGetModuleBase64", &SymGetModuleBase64)) {
    *error = L"dbghelp.dll lacks a function the crash handler needs";
    return false;
  }
  return true;
}
