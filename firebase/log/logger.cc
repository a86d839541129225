/*
 * Filters printf-style messages by level and hands on those that pass. Each variadic entry point
 * packs its arguments into a va_list and goes through LogMessageV, which tests the logger's own
 * level and calls the virtual LogMessageImplV. There a Logger tests its parent's level and
 * forwards, while SystemLogger calls the process-wide log function.
 */
#include "firebase/log/logger.h"

#include "firebase/platform/no_destructor.h"

namespace firebase {

LoggerBase::~LoggerBase() = default;

void LoggerBase::LogMessageV(LogLevel level, const char* format,
                             va_list args) const {
  if (level < GetLogLevel()) return;
  LogMessageImplV(level, format, args);
}

void LoggerBase::LogMessage(LogLevel level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  LogMessageV(level, format, args);
  va_end(args);
}

#define FIREBASE_DEFINE_LOGGER_FUNCTION(name, level)     \
  void LoggerBase::name(const char* format, ...) const { \
    va_list args;                                        \
    va_start(args, format);                              \
    LogMessageV(level, format, args);                    \
    va_end(args);                                        \
  }

FIREBASE_DEFINE_LOGGER_FUNCTION(LogDebug, kLogLevelDebug)
FIREBASE_DEFINE_LOGGER_FUNCTION(LogInfo, kLogLevelInfo)
FIREBASE_DEFINE_LOGGER_FUNCTION(LogWarning, kLogLevelWarning)
FIREBASE_DEFINE_LOGGER_FUNCTION(LogError, kLogLevelError)
FIREBASE_DEFINE_LOGGER_FUNCTION(LogAssert, kLogLevelAssert)

#undef FIREBASE_DEFINE_LOGGER_FUNCTION

void SystemLogger::SetLogLevel(LogLevel level) { LogSetLevel(level); }

LogLevel SystemLogger::GetLogLevel() const { return LogGetLevel(); }

// The leading :: matters: an unqualified LogMessageV would find the inherited member, which calls
// back here without end.
void SystemLogger::LogMessageImplV(LogLevel level, const char* format,
                                   va_list args) const {
  ::firebase::LogMessageV(level, format, args);
}

SystemLogger& GetSystemLogger() {
  static NoDestructor<SystemLogger> logger;
  return *logger;
}

void Logger::LogMessageImplV(LogLevel level, const char* format,
                             va_list args) const {
  // The parent's LogMessageImplV does not test the parent's own level, so it is done here: a debug
  // message through a verbose logger stops if the parent is at info.
  if (level < parent_->GetLogLevel()) return;
  parent_->LogMessageImplV(level, format, args);
}

}  // namespace firebase
