// DateProvider: where the heartbeat code gets today's date from.
//
// A date is ten ASCII characters, "%Y-%m-%d" in Coordinated Universal Time (for
// example "2024-03-05"). The width is fixed, so comparing two dates byte by
// byte orders them by day; the heartbeat controller relies on that.
//
// Each app owns one DateProviderImpl and lends it to its heartbeat controller,
// which asks it on the heartbeat worker thread. Tests hand the controller a
// fake instead:
//
//   class FixedDate : public DateProvider {
//    public:
//     std::string GetDate() const override { return "2024-03-05"; }
//   };
//
// Providers are never destroyed through the interface, so it has no virtual
// destructor (and a protected one, so that nobody tries).
#ifndef FIREBASE_HEARTBEAT_DATE_PROVIDER_H_
#define FIREBASE_HEARTBEAT_DATE_PROVIDER_H_

#include <cstdint>
#include <string>

namespace firebase {
namespace heartbeat {

class DateProvider {
 public:
  // Today's date, or an empty string when the clock cannot be read as a date.
  virtual std::string GetDate() const = 0;

 protected:
  ~DateProvider() = default;
};

// Reads the system clock. Stateless; GetDate may be called from any thread.
class DateProviderImpl : public DateProvider {
 public:
  std::string GetDate() const override;
};

// The date of `unix_seconds` (seconds since 1970-01-01 00:00 UTC), formatted
// with the classic locale whatever the process's global locale is. Returns an
// empty string for a moment that the platform cannot break down into calendar
// fields or whose year does not fit in four digits (before 1970, or after the
// platform's range: 3000 on Windows, 9999 elsewhere); an empty date is never
// recorded.
std::string FormatDate(int64_t unix_seconds);

}  // namespace heartbeat
}  // namespace firebase

#endif  // FIREBASE_HEARTBEAT_DATE_PROVIDER_H_
