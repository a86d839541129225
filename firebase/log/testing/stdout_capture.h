// StdoutCapture: collects what the process writes to standard output (file
// descriptor 1) between construction and Finish(), for tests of console output.
//
//   StdoutCapture capture;
//   LogInfo("hello");
//   EXPECT_EQ(capture.Finish(), "INFO: hello\n");
//
// Works on both builds (MinGW provides dup/dup2). Not thread-safe; one at a
// time.
#ifndef FIREBASE_LOG_TESTING_STDOUT_CAPTURE_H_
#define FIREBASE_LOG_TESTING_STDOUT_CAPTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace firebase {

class StdoutCapture {
 public:
  StdoutCapture() {
    static std::atomic<int> counter{0};
    path_ = ::testing::TempDir() + "velko_stdout_" + std::to_string(counter++) +
            ".txt";
    std::fflush(stdout);
    file_ = std::fopen(path_.c_str(), "wb");
    saved_fd_ = dup(1);
    if (file_ != nullptr) dup2(fileno(file_), 1);
  }
  ~StdoutCapture() { Finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores standard output and returns what was written meanwhile.
  std::string Finish() {
    if (saved_fd_ < 0) return text_;
    std::fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    saved_fd_ = -1;
    if (file_ != nullptr) std::fclose(file_);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    in.close();
    std::remove(path_.c_str());
    text_ = content.str();
    return text_;
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  int saved_fd_ = -1;
  std::string text_;
};

}  // namespace firebase

#endif  // FIREBASE_LOG_TESTING_STDOUT_CAPTURE_H_
