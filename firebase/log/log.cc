#include "firebase/log/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firebase/platform/debug_output.h"
#include "firebase/platform/mutex.h"
#include "firebase/platform/no_destructor.h"

namespace firebase {
namespace {

// Indexed by LogLevel.
constexpr const char* kPrefixes[] = {
    "VERBOSE: ", "DEBUG: ", "INFO: ", "WARNING: ", "ERROR: ", "ASSERT: "};

const char* Prefix(LogLevel level) {
  const int index = static_cast<int>(level);
  return index >= 0 && index <= kLogLevelAssert ? kPrefixes[index] : "";
}

// Serialises formatting and the sink call, so the format buffer is never shared
// and lines of different messages never interleave. Recursive: a sink may log
// (or install a sink) again on its own thread, re-entering LogMessageV or
// LogSetCallback with the mutex held, which the analysis cannot see.
Mutex& LogMutex() {
  static NoDestructor<Mutex> mutex(Mutex::kModeRecursive);
  return *mutex;
}

// Serialises the debugger-output buffer; always taken inside the log mutex on
// the default path.
Mutex& OutputMutex() {
  static NoDestructor<Mutex> mutex(Mutex::kModeRecursive);
  return *mutex;
}

// A failed mutex wait is reported as an assertion through this log.
void ReportFailedMutexWaitAsAssert(const char* assertion) {
  LogAssert("%s", assertion);
}

// Both mutexes exist, and mutexes report failed waits here, before any user
// code runs.
[[maybe_unused]] const bool g_log_mutexes_created =
    (LogMutex(), OutputMutex(),
     internal::SetFailedMutexWaitReporter(&ReportFailedMutexWaitAsAssert),
     true);

std::atomic<int> g_level{kLogLevelInfo};
LogCallback g_callback VELKO_GUARDED_BY(LogMutex()) = DefaultLogCallback;
void* g_callback_data VELKO_GUARDED_BY(LogMutex()) = nullptr;

// vsnprintf with a count of 511: at most 510 characters and the terminating
// NUL.
constexpr size_t kFormatCount = 511;
char g_format_buffer[512] VELKO_GUARDED_BY(LogMutex());

constexpr size_t kOutputBufferSize = 1024;
char g_output_buffer[kOutputBufferSize] VELKO_GUARDED_BY(OutputMutex());

}  // namespace

void LogSetLevel(LogLevel level) { g_level.store(level); }

LogLevel LogGetLevel() { return static_cast<LogLevel>(g_level.load()); }

void LogSetCallback(LogCallback callback, void* callback_data) {
  MutexLock lock(LogMutex());
  g_callback = callback != nullptr ? callback : DefaultLogCallback;
  g_callback_data = callback_data;
}

void LogMessageV(LogLevel level, const char* format, va_list args) {
  MutexLock lock(LogMutex());
  if (level < LogGetLevel()) return;
  std::vsnprintf(g_format_buffer, kFormatCount, format, args);
  g_callback(level, g_format_buffer, g_callback_data);
}

void LogMessage(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(level, format, args);
  va_end(args);
}

#define FIREBASE_DEFINE_LOG_FUNCTION(name, level) \
  void name(const char* format, ...) {            \
    va_list args;                                 \
    va_start(args, format);                       \
    LogMessageV(level, format, args);             \
    va_end(args);                                 \
  }

FIREBASE_DEFINE_LOG_FUNCTION(LogDebug, kLogLevelDebug)
FIREBASE_DEFINE_LOG_FUNCTION(LogInfo, kLogLevelInfo)
FIREBASE_DEFINE_LOG_FUNCTION(LogWarning, kLogLevelWarning)
FIREBASE_DEFINE_LOG_FUNCTION(LogError, kLogLevelError)
FIREBASE_DEFINE_LOG_FUNCTION(LogAssert, kLogLevelAssert)

#undef FIREBASE_DEFINE_LOG_FUNCTION

namespace {
void LogMessagePlatformF(LogLevel level, const char* format, ...)
    FIREBASE_PRINTF_FORMAT(2, 3);
void LogMessagePlatformF(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessagePlatform(level, format, args);
  va_end(args);
}
}  // namespace

void DefaultLogCallback(LogLevel level, const char* message,
                        void* /*callback_data*/) {
  // "%s" keeps the message from being read as a format a second time.
  LogMessagePlatformF(level, "%s", message);
  if (level == kLogLevelAssert) std::abort();
}

void LogMessagePlatform(LogLevel level, const char* format, va_list args) {
  const char* prefix = Prefix(level);
  va_list debugger_args;
  va_copy(debugger_args, args);

  std::fputs(prefix, stdout);
  std::vfprintf(stdout, format, args);
  std::fputs("\n", stdout);
  // Flushed per line: an assertion aborts right after, and a host whose
  // standard output is a file or a pipe would otherwise lose the last lines.
  std::fflush(stdout);

  {
    MutexLock lock(OutputMutex());
    const size_t prefix_length = std::strlen(prefix);
    std::memcpy(g_output_buffer, prefix, prefix_length + 1);
    std::vsnprintf(g_output_buffer + prefix_length,
                   kOutputBufferSize - 1 - prefix_length, format,
                   debugger_args);
    g_output_buffer[kOutputBufferSize - 1] = '\0';
    WriteDebugOutput(g_output_buffer);
  }
  va_end(debugger_args);
}

}  // namespace firebase
