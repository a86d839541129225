// LogCapture: records every message that passes the log level filter, instead
// of printing it, for as long as it exists. Restores the default sink
// afterwards.
//
//   LogCapture log;
//   LogError("boom %d", 1);
//   EXPECT_THAT(log.messages(), ElementsAre("ERROR: boom 1"));
//
// Messages are recorded as "PREFIX message" strings (the prefixes of the
// default sink), so expectations read like the console output. One at a time
// per process.
#ifndef FIREBASE_LOG_TESTING_LOG_CAPTURE_H_
#define FIREBASE_LOG_TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "common/std_mutex.h"
#include "firebase/log/log.h"

namespace firebase {

class LogCapture {
 public:
  LogCapture() { LogSetCallback(&LogCapture::Record, this); }
  ~LogCapture() { LogSetCallback(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const {
    velko::StdMutexLock lock(mutex_);
    return messages_;
  }
  void Clear() {
    velko::StdMutexLock lock(mutex_);
    messages_.clear();
  }

 private:
  static void Record(LogLevel level, const char* message, void* data) {
    static const char* const kPrefixes[] = {
        "VERBOSE: ", "DEBUG: ", "INFO: ", "WARNING: ", "ERROR: ", "ASSERT: "};
    auto* self = static_cast<LogCapture*>(data);
    velko::StdMutexLock lock(self->mutex_);
    self->messages_.push_back(std::string(kPrefixes[level]) + message);
  }

  mutable velko::StdMutex mutex_;
  std::vector<std::string> messages_ VELKO_GUARDED_BY(mutex_);
};

}  // namespace firebase

#endif  // FIREBASE_LOG_TESTING_LOG_CAPTURE_H_
