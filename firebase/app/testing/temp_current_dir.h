// TempCurrentDir: makes a fresh, empty directory the process's current
// directory for as long as it exists, then restores the old one and deletes the
// directory with its content. For tests of code that reads files by bare name.
//
//   TempCurrentDir dir;
//   dir.WriteFile("google-services.json", "{...}");
#ifndef FIREBASE_APP_TESTING_TEMP_CURRENT_DIR_H_
#define FIREBASE_APP_TESTING_TEMP_CURRENT_DIR_H_

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace firebase {

class TempCurrentDir {
 public:
  TempCurrentDir() {
    static std::atomic<int> counter{0};
    namespace fs = std::filesystem;
    previous_ = fs::current_path();
    path_ = fs::path(::testing::TempDir()) /
            ("velko_cwd_" + std::to_string(counter++) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
    fs::current_path(path_);
  }
  ~TempCurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempCurrentDir(const TempCurrentDir&) = delete;
  TempCurrentDir& operator=(const TempCurrentDir&) = delete;

  // Writes `content` byte for byte to `name` (UTF-8) in the directory.
  void WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream out(path_ / std::filesystem::u8path(name), std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << name;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace firebase

#endif  // FIREBASE_APP_TESTING_TEMP_CURRENT_DIR_H_
