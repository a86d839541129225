// Logger objects: the process-wide log functions behind an interface, and one
// filtering logger per app.
//
// firebase::SystemLogger stands for the process-wide functions of log.h (its
// level is the global level). A firebase::Logger has a level of its own and a
// parent; a message passes it when its level is at least the logger's level,
// and then also the parent's level, so an app logger can only be quieter than
// the system logger:
//
//   Logger logger(&GetSystemLogger(), kLogLevelVerbose);
//   logger.LogWarning("Heartbeat file %s unreadable", path);
//
// Loggers are thread-safe as long as SetLogLevel is not called concurrently
// with logging; the app registry creates app loggers and never changes them
// afterwards.
#ifndef FIREBASE_LOG_LOGGER_H_
#define FIREBASE_LOG_LOGGER_H_

#include <cstdarg>

#include "firebase/log/log.h"

namespace firebase {

class LoggerBase {
 public:
  virtual ~LoggerBase();
  virtual void SetLogLevel(LogLevel level) = 0;
  virtual LogLevel GetLogLevel() const = 0;
  // Emits one message that already passed this logger's own level.
  virtual void LogMessageImplV(LogLevel level, const char* format,
                               va_list args) const = 0;

  // Each of these checks the message's level against GetLogLevel() and, when it
  // passes, calls LogMessageImplV; otherwise nothing is formatted.
  void LogDebug(const char* format, ...) const FIREBASE_PRINTF_FORMAT(2, 3);
  void LogInfo(const char* format, ...) const FIREBASE_PRINTF_FORMAT(2, 3);
  void LogWarning(const char* format, ...) const FIREBASE_PRINTF_FORMAT(2, 3);
  void LogError(const char* format, ...) const FIREBASE_PRINTF_FORMAT(2, 3);
  void LogAssert(const char* format, ...) const FIREBASE_PRINTF_FORMAT(2, 3);
  void LogMessage(LogLevel level, const char* format, ...) const
      FIREBASE_PRINTF_FORMAT(3, 4);
  void LogMessageV(LogLevel level, const char* format, va_list args) const
      FIREBASE_PRINTF_FORMAT(3, 0);
};

// The process-wide log functions as a logger: its level is LogGetLevel().
class SystemLogger : public LoggerBase {
 public:
  void SetLogLevel(LogLevel level) override;
  LogLevel GetLogLevel() const override;
  void LogMessageImplV(LogLevel level, const char* format,
                       va_list args) const override;
};

// The one system logger of the process; never destroyed.
SystemLogger& GetSystemLogger();

class Logger : public LoggerBase {
 public:
  // `parent` is not owned and must outlive this logger.
  explicit Logger(const LoggerBase* parent, LogLevel level = kLogLevelInfo)
      : parent_(parent), level_(level) {}

  void SetLogLevel(LogLevel level) override { level_ = level; }
  LogLevel GetLogLevel() const override { return level_; }
  // Forwards to the parent when `level` passes the parent's level.
  void LogMessageImplV(LogLevel level, const char* format,
                       va_list args) const override;

 private:
  const LoggerBase* const parent_;
  LogLevel level_;
};

}  // namespace firebase

#endif  // FIREBASE_LOG_LOGGER_H_
