/*
 * Reads and splits UTC time through the C library.
 */
#include "firebase/platform/utc_time.h"

namespace firebase {

static_assert(sizeof(time_t) >= sizeof(int64_t),
              "time_t must hold 64-bit seconds");

int64_t CurrentUnixTime() { return static_cast<int64_t>(time(nullptr)); }

bool BreakDownUtc(int64_t unix_seconds, std::tm* out) {
  const time_t time = static_cast<time_t>(unix_seconds);
  // Null, returned as false, means the year does not fit tm_year.
  return gmtime_r(&time, out) != nullptr;
}

}  // namespace firebase
