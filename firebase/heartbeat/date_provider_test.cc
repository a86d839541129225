/*
 * Checks the date text that the heartbeat code compares byte by byte. FormatDate gets fixed
 * seconds around day and year boundaries and outside the years it can write. The provider reads
 * the real clock, so its result is checked by shape and a lower bound.
 */
#include "firebase/heartbeat/date_provider.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>

namespace firebase {
namespace heartbeat {
namespace {

TEST(DateProviderTest, FormatsUtcDaysWithFixedWidth) {
  static const struct {
    int64_t seconds;
    const char* want;
  } kCases[] = {
      {0, "1970-01-01"},
      {1704758400, "2024-01-09"},      // 2024-01-09 00:00:00: zero-padded
      {1704758399, "2024-01-08"},      // one second before midnight UTC
      {1709251200 - 1, "2024-02-29"},  // leap day, last second
      {32535215999, "3000-12-31"},     // last second both builds break down
      {-1, ""},                        // before 1970
      {253402300800, ""},              // 10000-01-01: five-digit year
      {INT64_MAX, ""},
      {INT64_MIN, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatDate(c.seconds), c.want);
  }
}

TEST(DateProviderTest, DaysOnEitherSideOfMidnightCompareInOrder) {
  const std::string before = FormatDate(1704844799);  // 2024-01-09 23:59:59
  const std::string after = FormatDate(1704844800);   // 2024-01-10 00:00:00
  EXPECT_EQ(before, "2024-01-09");
  EXPECT_EQ(after, "2024-01-10");
  EXPECT_LT(before, after);
  // Compares "2023-12-31" with "2024-01-01", where the year decides although month and day go
  // down.
  EXPECT_LT(FormatDate(1704067199), FormatDate(1704067200));  // year boundary
}

TEST(DateProviderTest, TodayIsATenCharacterDate) {
  const DateProviderImpl provider;
  const std::string today = provider.GetDate();
  // Asserted rather than expected, because the indexing below needs the characters to exist.
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
  EXPECT_GE(today, "2024-01-01");
}

}  // namespace
}  // namespace heartbeat
}  // namespace firebase
