// The feed's UTC times: the one accepted form, dates that do not exist, and
// formatting that reads back.

#include "runner/updates/feed_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// Each row is checked in both directions. The rows hold the first and last second of the supported
// years, a leap day in 2000 (a century year that is a leap year because 400 divides it) and two
// plain midnights.
TEST(FeedTimeTest, ParsesUtcTimes) {
  static const struct {
    const char* text;
    int64_t seconds;
  } kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T23:59:59Z", 951868799},
      {"2026-12-18T00:00:00Z", 1797552000},
      {"2027-01-17T00:00:00Z", 1800144000},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFeedTime(c.text), std::optional<int64_t>(c.seconds));
    EXPECT_EQ(FormatFeedTime(c.seconds), c.text);
  }
}

// A refused text differs from a good one in a single respect where it can. "2026-1-180T00:00:00Z"
// and "+026-12-18T00:00:00Z" keep the right length of 20 characters, so only a check of each
// position refuses them. 2100 is no leap year: 100 divides it and 400 does not.
TEST(FeedTimeTest, RefusesOtherFormsAndImpossibleDates) {
  for (const char* text : {"",
                           "2026-12-18",
                           "2026-12-18T00:00:00",
                           "2026-12-18t00:00:00Z",
                           "2026-12-18T00:00:00z",
                           "2026-12-18 00:00:00Z",
                           "2026-12-18T00:00:00.5Z",
                           "2026-12-18T00:00:00+00:00",
                           "2026-12-18T00:00:00ZZ",
                           "1969-12-31T23:59:59Z",
                           "2026-00-10T00:00:00Z",
                           "2026-13-10T00:00:00Z",
                           "2026-12-00T00:00:00Z",
                           "2026-12-32T00:00:00Z",
                           "2027-02-29T00:00:00Z",
                           "2100-02-29T00:00:00Z",
                           "2026-04-31T00:00:00Z",
                           "2026-12-18T24:00:00Z",
                           "2026-12-18T00:60:00Z",
                           "2026-12-18T00:00:60Z",
                           "2026-1-180T00:00:00Z",
                           "+026-12-18T00:00:00Z",
                           "2026-12-18T0a:00:00Z"}) {
    SCOPED_TRACE(text);
    // This tests for an empty optional, not for zero: a parsed 0 (1970-01-01T00:00:00Z) would
    // still count as a value.
    EXPECT_FALSE(ParseFeedTime(text));
  }
}

TEST(FeedTimeTest, FormattedTimesReadBack) {
  // A step prime to a day's seconds visits every time of day and every date.
  for (int64_t t = 0; t < 253402300799; t += 9876543) {
    // ASSERT rather than EXPECT ends the test at the first mismatch, since the loop makes more
    // than 25,000 round trips.
    ASSERT_EQ(ParseFeedTime(FormatFeedTime(t)), std::optional<int64_t>(t));
  }
  // Clamped times do not read back as the number given: -5 becomes the text of 0.
  EXPECT_EQ(FormatFeedTime(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatFeedTime(INT64_MAX), "9999-12-31T23:59:59Z");
}

}  // namespace
