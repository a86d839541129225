// The wall clock in Coordinated Universal Time.
//
//   std::tm fields;
//   if (BreakDownUtc(CurrentUnixTime(), &fields)) Use(fields.tm_year + 1900);
//
// Windows reads the clock with _time64 and breaks it down with _gmtime64_s,
// which covers 1970-01-01 to 3000-12-31; POSIX uses time and gmtime_r. The
// local time zone and daylight saving play no part.
#ifndef FIREBASE_PLATFORM_UTC_TIME_H_
#define FIREBASE_PLATFORM_UTC_TIME_H_

#include <cstdint>
#include <ctime>

namespace firebase {

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t CurrentUnixTime();

// Fills `out` with the UTC calendar fields of `unix_seconds`. Returns false,
// leaving `out` unspecified, when the platform cannot represent that moment.
bool BreakDownUtc(int64_t unix_seconds, std::tm* out);

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_UTC_TIME_H_
