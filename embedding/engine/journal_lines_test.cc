/*
 * Drives JournalLines through Set and set_capacity, then reads the kept range back, to check that
 * line numbers stay right while old lines drop out.
 */
#include "journal_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace velko_engine {
namespace {

// The text carries the index, so a line kept under the wrong number is noticed.
std::wstring Text(size_t i) { return L"line " + std::to_wstring(i); }

// With 100000 lines and room for 30, the kept range is 99970 up to 100000.
TEST(JournalLinesTest, KeepsTheNewestLinesWithTheirNumbersHoweverManyCome) {
  JournalLines lines(30);
  constexpr size_t kLines = 100000;
  for (size_t i = 0; i < kLines; ++i) {
    lines.Set(i, Text(i));
    ASSERT_LE(lines.size(), 30u) << "after line " << i;
  }
  EXPECT_EQ(lines.first(), kLines - 30);
  EXPECT_EQ(lines.end(), kLines);
  for (size_t i = lines.first(); i < lines.end(); ++i) {
    EXPECT_EQ(lines.at(i), Text(i));
  }
}

TEST(JournalLinesTest, ReplacesKeptLinesAndIgnoresOlderOnes) {
  JournalLines lines(3);
  lines.Set(0, L"sent, waiting");
  lines.Set(1, L"echo");
  lines.Set(0, L"sent -> reply");  // kept: replaced
  EXPECT_EQ(lines.at(0), L"sent -> reply");
  lines.Set(2, L"b");
  lines.Set(3, L"c");
  lines.Set(0, L"late");  // scrolled out: ignored
  EXPECT_EQ(lines.first(), 1u);
  EXPECT_EQ(lines.at(1), L"echo");
  EXPECT_EQ(lines.size(), 3u);
}

TEST(JournalLinesTest, SkippedLinesAreEmptyAndAFarJumpKeepsOnlyTheNewest) {
  JournalLines lines(4);
  lines.Set(2, L"two");
  EXPECT_EQ(lines.first(), 0u);
  EXPECT_EQ(lines.at(0), L"");
  EXPECT_EQ(lines.at(2), L"two");
  // The index is at least 3 kept lines plus capacity 4 past first(), so the deque is cleared and
  // restarted there.
  lines.Set(size_t{1} << 40, L"far");  // no line is made for the gap
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.first(), size_t{1} << 40);
  EXPECT_EQ(lines.at(size_t{1} << 40), L"far");
}

TEST(JournalLinesTest, CapacityChangesDropTheOldestAndNeverReachZero) {
  JournalLines lines(0);
  EXPECT_EQ(lines.capacity(), 1u);
  lines.set_capacity(5);
  for (size_t i = 0; i < 5; ++i) lines.Set(i, Text(i));
  lines.set_capacity(2);
  EXPECT_EQ(lines.first(), 3u);
  EXPECT_EQ(lines.at(4), Text(4));
  lines.set_capacity(0);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.at(4), Text(4));
}

}  // namespace
}  // namespace velko_engine
