// Process-wide logging of the Firebase app layer.
//
// Messages are printf-style, filtered by level (a message passes when its level
// is at least LogGetLevel(), initially kLogLevelInfo), formatted once into a
// static buffer (cut to 510 characters) and handed to the sink while the log
// mutex is held. The default sink writes "PREFIX message\n" to standard output
// and "PREFIX message" to the debugger output, and aborts the process after a
// kLogLevelAssert message:
//
//   LogWarning("%s not set in the Firebase config.", "API key");
//   LogAssert("!existing_app");  // Ends the process with the default sink.
//
// A custom sink (LogSetCallback) receives (level, message, data) instead; a
// null sink restores DefaultLogCallback. All functions are thread-safe and
// allocate nothing per message.
#ifndef FIREBASE_LOG_LOG_H_
#define FIREBASE_LOG_LOG_H_

#include <cstdarg>

// Lets the compiler check a printf-style format against its arguments. MinGW
// GCC names the C99 formats gnu_printf; clang knows them as printf.
#if defined(__MINGW32__) && !defined(__clang__)
#define FIREBASE_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(gnu_printf, format_index, first_arg)))
#elif defined(__GNUC__) || defined(__clang__)
#define FIREBASE_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define FIREBASE_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace firebase {

enum LogLevel : int {
  kLogLevelVerbose = 0,
  kLogLevelDebug = 1,
  kLogLevelInfo = 2,
  kLogLevelWarning = 3,
  kLogLevelError = 4,
  kLogLevelAssert = 5,
};

// A log sink: receives every message that passes the level filter.
typedef void (*LogCallback)(LogLevel level, const char* message,
                            void* callback_data);

void LogSetLevel(LogLevel level);
LogLevel LogGetLevel();
// Installs `callback` (DefaultLogCallback when null) with its data pointer.
void LogSetCallback(LogCallback callback, void* callback_data);

void LogDebug(const char* format, ...) FIREBASE_PRINTF_FORMAT(1, 2);
void LogInfo(const char* format, ...) FIREBASE_PRINTF_FORMAT(1, 2);
void LogWarning(const char* format, ...) FIREBASE_PRINTF_FORMAT(1, 2);
void LogError(const char* format, ...) FIREBASE_PRINTF_FORMAT(1, 2);
// With the default sink, the process aborts once the message is written.
void LogAssert(const char* format, ...) FIREBASE_PRINTF_FORMAT(1, 2);
void LogMessage(LogLevel level, const char* format, ...)
    FIREBASE_PRINTF_FORMAT(2, 3);
// The single path every message goes through.
void LogMessageV(LogLevel level, const char* format, va_list args)
    FIREBASE_PRINTF_FORMAT(2, 0);

// The default sink: LogMessagePlatform, then abort() for kLogLevelAssert.
void DefaultLogCallback(LogLevel level, const char* message,
                        void* callback_data);
// Writes one message to standard output (prefix, message, "\n") and to the
// debugger output (prefix and message, at most 1022 characters in all).
void LogMessagePlatform(LogLevel level, const char* format, va_list args)
    FIREBASE_PRINTF_FORMAT(2, 0);

}  // namespace firebase

#endif  // FIREBASE_LOG_LOG_H_
