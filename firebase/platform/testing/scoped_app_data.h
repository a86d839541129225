// Test helpers: a temporary directory, and an app data folder that tests may
// fill.
//
//   ScopedTempDir dir;                 // removed with its content at scope end
//   std::filesystem::path file = dir.path() / "x";
//
//   ScopedAppData data;  // AppDataDir now resolves below data.base()
//
// On POSIX, ScopedAppData points $XDG_DATA_HOME at a fresh temporary directory
// for its lifetime. Windows offers no such switch for the shell's known folder,
// so there base() is the real local application data folder and tests must name
// what they create uniquely and remove it.
#ifndef FIREBASE_PLATFORM_TESTING_SCOPED_APP_DATA_H_
#define FIREBASE_PLATFORM_TESTING_SCOPED_APP_DATA_H_

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "firebase/platform/app_data_dir.h"

namespace firebase {
namespace testing {

// A name no other test process or test case uses at the same time.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return prefix + std::to_string(now) + "_" + std::to_string(++counter);
}

class ScopedTempDir {
 public:
  ScopedTempDir()
      : path_(std::filesystem::temp_directory_path() / UniqueName("velko_")) {
    std::filesystem::create_directories(path_);
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedAppData {
 public:
  ScopedAppData() {
#if !defined(_WIN32)
    const char* old = getenv("XDG_DATA_HOME");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("XDG_DATA_HOME", temp_.path().string().c_str(), 1);
#endif
  }
  ~ScopedAppData() {
#if !defined(_WIN32)
    if (had_old_) {
      setenv("XDG_DATA_HOME", old_.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
#endif
  }
  ScopedAppData(const ScopedAppData&) = delete;
  ScopedAppData& operator=(const ScopedAppData&) = delete;

  // The folder AppDataDir resolves against, in UTF-8 as AppDataDir returns it.
  std::string base() const {
    NativeString folder;
    internal::LocalAppDataFolder(&folder, nullptr);
    return NativeToUtf8(folder);
  }

 private:
  ScopedTempDir temp_;
#if !defined(_WIN32)
  bool had_old_ = false;
  std::string old_;
#endif
};

// UTF-8 text as a filesystem path on both builds.
inline std::filesystem::path Utf8Path(const std::string& utf8) {
  return std::filesystem::u8path(utf8);
}

}  // namespace testing
}  // namespace firebase

#endif  // FIREBASE_PLATFORM_TESTING_SCOPED_APP_DATA_H_
