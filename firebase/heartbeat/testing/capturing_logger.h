// CapturingLogger: a logger parent that keeps every message instead of printing
// it.
//
//   CapturingLogger sink;
//   Logger app_logger(&sink, kLogLevelVerbose);  // like an app's logger
//   HeartbeatStorage storage("id", app_logger);
//   EXPECT_EQ(sink.messages(), expected_lines);
//
// Messages are recorded as "LEVEL: text" with the log prefixes' level names, so
// a test sees the level and the exact text. Thread-safe.
#ifndef FIREBASE_HEARTBEAT_TESTING_CAPTURING_LOGGER_H_
#define FIREBASE_HEARTBEAT_TESTING_CAPTURING_LOGGER_H_

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/std_mutex.h"
#include "firebase/log/logger.h"

namespace firebase {
namespace testing {

class CapturingLogger : public LoggerBase {
 public:
  void SetLogLevel(LogLevel level) override { level_ = level; }
  LogLevel GetLogLevel() const override { return level_; }
  void LogMessageImplV(LogLevel level, const char* format,
                       va_list args) const override {
    static const char* const kNames[] = {"VERBOSE", "DEBUG", "INFO",
                                         "WARNING", "ERROR", "ASSERT"};
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    velko::StdMutexLock lock(mutex_);
    messages_.push_back(std::string(kNames[level]) + ": " + text);
  }

  std::vector<std::string> messages() const {
    velko::StdMutexLock lock(mutex_);
    return messages_;
  }
  void Clear() {
    velko::StdMutexLock lock(mutex_);
    messages_.clear();
  }

 private:
  LogLevel level_ = kLogLevelVerbose;
  mutable velko::StdMutex mutex_;
  mutable std::vector<std::string> messages_ VELKO_GUARDED_BY(mutex_);
};

}  // namespace testing
}  // namespace firebase

#endif  // FIREBASE_HEARTBEAT_TESTING_CAPTURING_LOGGER_H_
