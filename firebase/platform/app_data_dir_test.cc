/*
 * Exercises name splitting, path building and folder creation against the real file system. The
 * AppDataDir calls run under a ScopedAppData, whose base() is the folder that results are expected
 * under, and tests that may leave something there take names from UniqueName. Returned paths and
 * messages are compared as exact strings, and the disk is then checked for what was or was not
 * created.
 */
#include "firebase/platform/app_data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firebase/platform/testing/scoped_app_data.h"

namespace firebase {
namespace {

namespace fs = std::filesystem;
using testing::ScopedAppData;
using testing::ScopedTempDir;
using testing::UniqueName;
using testing::Utf8Path;

// Preset in an error string to show that success leaves it alone; an empty start could not tell
// "not written" from "cleared".
const char kUntouched[] = "untouched";

TEST(SplitStringTest, KeepsOnlyNonEmptyPieces) {
  static const struct {
    const char* text;
    std::vector<std::string> want;
  } kCases[] = {
      {"", {}},
      {"/", {}},
      {"///", {}},
      {"a", {"a"}},
      {"a//b/", {"a", "b"}},
      {"//a/bc//d", {"a", "bc", "d"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitString(c.text, '/'), c.want);
  }
}

TEST(AppDataDirTest, RejectsMissingNamesAndBackslashes) {
  ScopedAppData data;
  static const struct {
    const char* name;
    const char* want_error;
  } kCases[] = {
      {nullptr, "AppDataDir failed: no app_name provided"},
      {"", "AppDataDir failed: no app_name provided"},
      {"a\\b",
       "AppDataDir failed: app_name should not contain backward slashes"},
      {"\\", "AppDataDir failed: app_name should not contain backward slashes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want_error);
    // The name is checked before should_create is looked at, so both modes must give the same
    // error.
    for (const bool create : {true, false}) {
      std::string error;
      EXPECT_EQ(AppDataDir(c.name, create, &error), "");
      EXPECT_EQ(error, c.want_error);
      EXPECT_EQ(AppDataDir(c.name, create, nullptr), "");
    }
  }
}

TEST(AppDataDirTest, CreatesTheDirectoryAndKeepsAnExistingOne) {
  ScopedAppData data;
  const std::string name = UniqueName("velko-test-");
  const std::string want = data.base() + "/" + name;
  // The first round creates the folder; the second finds it there, which EnsureDirectory must
  // count as success, with the same path and no message.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string error = kUntouched;
    EXPECT_EQ(AppDataDir(name.c_str(), true, &error), want);
    EXPECT_EQ(error, kUntouched);
    EXPECT_TRUE(fs::is_directory(Utf8Path(want)));
  }
  fs::remove(Utf8Path(want));
}

TEST(AppDataDirTest, CreatesEveryLevelAndSkipsEmptyPieces) {
  ScopedAppData data;
  const std::string top = UniqueName("velko-test-");
  const std::string name = top + "//y/";
  EXPECT_EQ(AppDataDir(name.c_str(), true), data.base() + "/" + top + "/y");
  EXPECT_TRUE(fs::is_directory(Utf8Path(data.base() + "/" + top + "/y")));
  fs::remove_all(Utf8Path(data.base() + "/" + top));

  // Only slashes: nothing to create, the folder itself comes back.
  EXPECT_EQ(AppDataDir("///", true), data.base());
}

TEST(AppDataDirTest, FileInTheWayIsAnError) {
  ScopedAppData data;
  const std::string name = UniqueName("velko-test-");
  const std::string path = data.base() + "/" + name;
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // AppDataDir meets it.
  std::ofstream(Utf8Path(path)) << "x";
  std::string error;
  EXPECT_EQ(AppDataDir(name.c_str(), true, &error), "");
  EXPECT_EQ(error, "Could not create directory " + path +
                       ": non-directory already exists");
  fs::remove(Utf8Path(path));
}

TEST(AppDataDirTest, MissingParentIsAnError) {
  // Nothing creates "no", so making "such" below it fails: EnsureDirectory adds one level and
  // never its parents.
  ScopedTempDir dir;
  const NativeString path =
      Utf8ToNative((dir.path() / "no" / "such").u8string());
  std::string error;
  EXPECT_FALSE(EnsureDirectory(path, &error));
  EXPECT_EQ(error, "Could not create directory " + NativeToUtf8(path));
}

// Without creation the name is never split, so the double slash survives in the result.
TEST(AppDataDirTest, WithoutCreationAppendsTheNameUntouched) {
  ScopedAppData data;
  const std::string name = UniqueName("velko-test-") + "/x//y";
  std::string error = kUntouched;
  EXPECT_EQ(AppDataDir(name.c_str(), false, &error), data.base() + "/" + name);
  EXPECT_EQ(error, kUntouched);
  // Checking the first piece is enough, as no deeper level can exist without it.
  EXPECT_FALSE(
      fs::exists(Utf8Path(data.base() + "/" + name.substr(0, name.find('/')))));
}

}  // namespace
}  // namespace firebase
