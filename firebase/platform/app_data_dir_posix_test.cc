// Where the POSIX build looks for the folder of local application data.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "firebase/platform/app_data_dir.h"
#include "firebase/platform/testing/scoped_app_data.h"

namespace firebase {
namespace {

// Sets or clears environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_old_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

TEST(AppDataDirPosixTest, FolderFollowsXdgDataHomeThenHome) {
  static const struct {
    const char* xdg;
    const char* home;
    const char* want;
  } kCases[] = {
      {"/data/xdg", "/home/u", "/data/xdg/app"},
      {nullptr, "/home/u", "/home/u/.local/share/app"},
      {"", "/home/u", "/home/u/.local/share/app"},
      // The XDG rules make a relative value invalid.
      {"relative/xdg", "/home/u", "/home/u/.local/share/app"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    std::string error;
    EXPECT_EQ(AppDataDir("app", false, &error), c.want);
    EXPECT_EQ(error, "");
  }
}

TEST(AppDataDirPosixTest, NoFolderWithoutXdgDataHomeOrHome) {
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  std::string error;
  EXPECT_EQ(AppDataDir("app", true, &error), "");
  EXPECT_EQ(error,
            "Failed to find the local application data directory "
            "(neither XDG_DATA_HOME nor HOME is set)");
}

}  // namespace
}  // namespace firebase
