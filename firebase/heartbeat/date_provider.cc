#include "firebase/heartbeat/date_provider.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "firebase/platform/utc_time.h"

namespace firebase {
namespace heartbeat {

std::string FormatDate(int64_t unix_seconds) {
  if (unix_seconds < 0) return std::string();
  std::tm fields{};
  if (!BreakDownUtc(unix_seconds, &fields)) return std::string();
  // Beyond year 9999 "%Y" grows a fifth digit and byte-wise order breaks.
  if (fields.tm_year + 1900 > 9999) return std::string();
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&fields, "%Y-%m-%d");
  return out.str();
}

std::string DateProviderImpl::GetDate() const {
  return FormatDate(CurrentUnixTime());
}

}  // namespace heartbeat
}  // namespace firebase
