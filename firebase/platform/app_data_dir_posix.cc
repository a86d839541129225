#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "firebase/platform/app_data_dir.h"

namespace firebase {
namespace internal {

bool LocalAppDataFolder(NativeString* folder, std::string* error) {
  // The XDG base directory rules: $XDG_DATA_HOME when set to an absolute path
  // (a relative one is invalid and ignored), else $HOME/.local/share.
  const char* data_home = getenv("XDG_DATA_HOME");
  std::string path;
  if (data_home != nullptr && data_home[0] == '/') {
    path = data_home;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      if (error != nullptr) {
        *error =
            "Failed to find the local application data directory "
            "(neither XDG_DATA_HOME nor HOME is set)";
      }
      return false;
    }
    path = std::string(home) + "/.local/share";
  }
  *folder = Utf8ToNative(path);
  return true;
}

}  // namespace internal

bool EnsureDirectory(const NativeString& path, std::string* error) {
  const std::string utf8 = NativeToUtf8(path);
  // 0700: per-user data, as the XDG rules ask for directories made below it.
  if (mkdir(utf8.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) {
    struct stat info;
    if (stat(utf8.c_str(), &info) != 0) {
      if (error != nullptr) *error = "Could not create directory " + utf8;
      return false;
    }
    if (S_ISDIR(info.st_mode)) return true;
    if (error != nullptr) {
      *error = "Could not create directory " + utf8 +
               ": non-directory already exists";
    }
    return false;
  }
  if (error != nullptr) *error = "Could not create directory " + utf8;
  return false;
}

}  // namespace firebase
