#include <windows.h>
// The shell headers need <windows.h> first.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>

#include "firebase/platform/app_data_dir.h"

namespace firebase {
namespace {

// Owns a buffer that the shell allocated with the COM task allocator.
struct TaskMemFree {
  void operator()(wchar_t* memory) const { CoTaskMemFree(memory); }
};
using ScopedTaskMem = std::unique_ptr<wchar_t, TaskMemFree>;

}  // namespace

namespace internal {

bool LocalAppDataFolder(NativeString* folder, std::string* error) {
  PWSTR raw = nullptr;
  const HRESULT result =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  // The buffer is released on both outcomes, so it is owned before anything
  // else.
  const ScopedTaskMem path(raw);
  if (FAILED(result)) {
    if (error != nullptr) {
      *error =
          "Failed to find the local application data directory (error code: " +
          std::to_string(static_cast<long>(result)) + ")";
    }
    return false;
  }
  *folder = path ? NativeString(path.get()) : NativeString();
  return true;
}

}  // namespace internal

bool EnsureDirectory(const NativeString& path, std::string* error) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (error != nullptr)
        *error = "Could not create directory " + NativeToUtf8(path);
      return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    if (error != nullptr) {
      *error = "Could not create directory " + NativeToUtf8(path) +
               ": non-directory already exists";
    }
    return false;
  }
  if (error != nullptr)
    *error = "Could not create directory " + NativeToUtf8(path);
  return false;
}

}  // namespace firebase
