/*
 * Prints start-up phases with the process's age, taken from the system clock and the creation time
 * Windows keeps. The switch is read from the environment once and kept.
 */
#include "startup_trace.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr wchar_t kTraceVariable[] = L"VELKO_STARTUP_TRACE";

bool TraceRequested() {
  wchar_t value[8] = {};
  // A value too long for the buffer returns the size it needs, so ten characters give 11 and count
  // as on.
  const DWORD length = GetEnvironmentVariableW(kTraceVariable, value, 8);
  if (length == 0) return false;  // unset or empty
  return !(length == 1 && value[0] == L'0');
}

uint64_t FileTimeTicks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) |
         time.dwLowDateTime;
}

// Milliseconds since the process was created (100 ns ticks on both clocks).
double MillisecondsSinceProcessCreation() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel,
                       &user)) {
    return -1.0;
  }
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // Signed, so a clock set back gives a negative time, not a huge one.
  const int64_t ticks = static_cast<int64_t>(FileTimeTicks(now)) -
                        static_cast<int64_t>(FileTimeTicks(created));
  // 417,000 ticks make 41.7 ms.
  return static_cast<double>(ticks) / 10000.0;
}

}  // namespace

void TraceStartupPhase(const char* phase) {
  static const bool enabled = TraceRequested();
  if (!enabled) return;
  std::fprintf(stderr, "startup: %s %.1f ms\n", phase,
               MillisecondsSinceProcessCreation());
  std::fflush(stderr);
}
