#include <time.h>

#include "firebase/platform/utc_time.h"

namespace firebase {
namespace {

// _gmtime64_s accepts 0 up to 3000-12-31 23:59:59 UTC. The range is checked
// here so that the runtime never sees an argument it could treat as invalid.
constexpr int64_t kMaxBreakableTime = 32535215999;

}  // namespace

int64_t CurrentUnixTime() { return static_cast<int64_t>(_time64(nullptr)); }

bool BreakDownUtc(int64_t unix_seconds, std::tm* out) {
  if (unix_seconds < 0 || unix_seconds > kMaxBreakableTime) return false;
  const __time64_t time = unix_seconds;
  return _gmtime64_s(out, &time) == 0;
}

}  // namespace firebase
