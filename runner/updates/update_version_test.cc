// Versions as releases name them: what parses, what does not, and their
// order, including Windows Installer's view of it.

#include "runner/updates/update_version.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>

namespace {

// A text that does not parse fails the test without ending it: the caller goes on with 0.0.0+0
// instead of reading an empty optional.
UpdateVersion V(const char* text) {
  const std::optional<UpdateVersion> version = ParseUpdateVersion(text);
  EXPECT_TRUE(version) << text;
  return version.value_or(UpdateVersion{});
}

TEST(UpdateVersionTest, ParsesAndPrintsVersions) {
  // Both ends of each field's range, and zeros inside a number (10, 30), which are not leading
  // zeros.
  for (const char* text :
       {"1.6.0+2056", "0.0.0+0", "255.255.65535+65535", "10.2.30+4"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(V(text).ToString(), text);
  }
  const UpdateVersion v = V("1.7.3+2060");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 7u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.build, 2060u);
}

TEST(UpdateVersionTest, RefusesOtherTexts) {
  for (const char* text : {"",
                           "1.6.0",
                           "1.6.0+",
                           "1.6+2056",
                           "1.6.0.0+2056",
                           "1.6.0+2056+1",
                           "01.6.0+2056",
                           "1.6.00+2056",
                           "1.6.0+02056",
                           "256.0.0+0",
                           "0.256.0+0",
                           "0.0.65536+0",
                           "0.0.0+65536",
                           "0.0.0+999999",
                           "1.6.0+2056 ",
                           " 1.6.0+2056",
                           "1.6.-0+2056",
                           "1.6.0-2056",
                           "a.b.c+d",
                           "1..0+1",
                           "1.6.0+2056\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUpdateVersion(text));
  }
}

TEST(UpdateVersionTest, OrdersByEachFieldInTurn) {
  // Strictly ascending and without duplicates, which both loops rely on. "1.6.0+2057" before
  // "1.6.1+2000" shows that PATCH outweighs BUILD.
  const char* kAscending[] = {"0.0.0+0",    "0.0.0+1",    "0.0.1+0",
                              "0.1.0+0",    "1.0.0+0",    "1.6.0+2056",
                              "1.6.0+2057", "1.6.1+2000", "1.7.0+0"};
  for (const char* a : kAscending) {
    for (const char* b : kAscending) {
      SCOPED_TRACE(std::string(a) + " vs " + b);
      // Comparing the texts gives the expected answer because a version has only one spelling.
      EXPECT_EQ(V(a) == V(b), std::string(a) == std::string(b));
    }
  }
  for (size_t i = 0; i + 1 < std::size(kAscending); ++i) {
    SCOPED_TRACE(kAscending[i]);
    EXPECT_LT(V(kAscending[i]), V(kAscending[i + 1]));
    EXPECT_GT(V(kAscending[i + 1]), V(kAscending[i]));
    EXPECT_FALSE(V(kAscending[i + 1]) <= V(kAscending[i]));
  }
}

TEST(UpdateVersionTest, LaterProductComparesMajorMinorAndBuild) {
  // PATCH does not count: 2057 beats 2056 although 0 is below 9.
  EXPECT_TRUE(IsLaterProduct(V("1.6.0+2057"), V("1.6.9+2056")));
  EXPECT_TRUE(IsLaterProduct(V("1.7.0+1"), V("1.6.0+2056")));
  EXPECT_FALSE(IsLaterProduct(V("1.6.1+2056"), V("1.6.0+2056")));
  // operator> would call 1.6.1+2050 the higher one; here MAJOR and MINOR tie, and 2050 is below
  // 2056.
  EXPECT_FALSE(IsLaterProduct(V("1.6.1+2050"), V("1.6.0+2056")));
}

}  // namespace
