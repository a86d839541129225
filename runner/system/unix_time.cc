/*
 * Turns Windows' count of 100-nanosecond ticks since 1601 into whole Unix seconds.
 */
#include "runner/system/unix_time.h"

#include <windows.h>

int64_t UnixTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks =
      (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  constexpr uint64_t kTicksTo1970 = 116444736000000000ULL;
  // A clock set before 1970 gives 0, as the unsigned subtraction would wrap.
  return ticks < kTicksTo1970
             ? 0
             : static_cast<int64_t>((ticks - kTicksTo1970) / 10000000);
}
