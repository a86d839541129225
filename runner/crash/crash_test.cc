// The crash reporting parts that need no crash: which dumps a new one prunes,
// and the bounds of the crash line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pruning.h"
#include "report_line.h"

namespace {

constexpr uint64_t kSecond = 10000000;
constexpr uint64_t kNow = uint64_t{13400000000} * kSecond;

std::vector<std::wstring> Sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Twelve dumps, one a second, the newest at kNow - 1 s: VELKO-00 ... VELKO-11.
std::vector<CrashReportFile> TwelveDumps() {
  std::vector<CrashReportFile> files;
  for (int i = 0; i < 12; ++i) {
    wchar_t name[32];
    std::swprintf(name, 32, L"VELKO-%02d.dmp", i);
    files.push_back({name, kNow - (12 - i) * kSecond, false});
  }
  return files;
}

TEST(CrashReportsPruningTest, KeepsTheNewestAndTheOneJustWritten) {
  const struct {
    const char* what;
    uint64_t just_written_time;  // of the new dump, VELKO-new.dmp
    std::vector<std::wstring> deleted;
  } kCases[] = {
      {"its time is the newest",
       kNow,
       {L"VELKO-00.dmp", L"VELKO-01.dmp", L"VELKO-02.dmp"}},
      // A clock set back: the new dump looks the oldest of all.
      {"its time is the oldest",
       kNow - 3600 * kSecond,
       {L"VELKO-00.dmp", L"VELKO-01.dmp", L"VELKO-02.dmp"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<CrashReportFile> files = TwelveDumps();
    files.push_back({L"VELKO-new.dmp", c.just_written_time, false});
    EXPECT_EQ(
        Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow)),
        c.deleted);
  }
}

TEST(CrashReportsPruningTest,
     DumpsRestoredWithLaterDatesNeverPushOutTheNewOne) {
  std::vector<CrashReportFile> files;
  for (int i = 0; i < 10; ++i) {
    wchar_t name[32];
    std::swprintf(name, 32, L"VELKO-future-%d.dmp", i);
    files.push_back({name, kNow + (100 + i) * kSecond, false});
  }
  files.push_back({L"VELKO-new.dmp", kNow, false});
  EXPECT_EQ(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow),
            std::vector<std::wstring>{L"VELKO-future-0.dmp"});
  // Equal times: the name settles the order, the new dump still stays.
  for (CrashReportFile& file : files) file.written = kNow;
  EXPECT_EQ(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow),
            std::vector<std::wstring>{L"VELKO-future-0.dmp"});
}

TEST(CrashReportsPruningTest, PartialDumpsGoWhenStaleAndNeverCount) {
  std::vector<CrashReportFile> files = TwelveDumps();
  files.resize(9);  // with the new one: ten, nothing to prune
  files.push_back({L"VELKO-new.dmp", kNow, false});
  files.push_back({L"VELKO-old.dmp.partial", kNow - 61 * kSecond, false});
  files.push_back(
      {L"VELKO-being-written.dmp.partial", kNow - 5 * kSecond, false});
  // Written after a clock was set back: more than a minute in the future.
  files.push_back({L"VELKO-future.dmp.partial", kNow + 120 * kSecond, false});
  // Not ours to judge.
  files.push_back({L"notes.txt", 0, false});
  files.push_back({L"old.dmp", 0, true});  // a folder
  files.push_back({L".dmp", 0, false});
  files.push_back({L"VELKO-1.dmp.partial.txt", 0, false});
  EXPECT_EQ(
      Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow)),
      (std::vector<std::wstring>{L"VELKO-future.dmp.partial",
                                 L"VELKO-old.dmp.partial"}));
}

TEST(CrashReportsPruningTest, WithoutTheNewDumpTheNewestTenStay) {
  // The new dump's name is not in the folder (renamed away meanwhile).
  EXPECT_EQ(Sorted(ChooseCrashReportsToDelete(TwelveDumps(), L"VELKO-new.dmp",
                                              10, kNow)),
            (std::vector<std::wstring>{L"VELKO-00.dmp", L"VELKO-01.dmp"}));
}

TEST(ReportLineTest, NeverWritesPastItsBufferAndKeepsWholeCharacters) {
  const struct {
    const char* what;
    size_t ascii_before;  // ASCII bytes added first
    std::wstring wide;
    size_t length;  // expected
  } kCases[] = {
      {"fits", 10, L"C:\\x.dmp", 18},
      {"ASCII fills it", 5000, L"", ReportLine::kCapacity - 2},
      {"wide text after a full line", 5000, L"abc", ReportLine::kCapacity - 2},
      {"one byte left, a two-byte character", ReportLine::kCapacity - 3,
       L"\u00e9", ReportLine::kCapacity - 3},
      {"three bytes left, a surrogate pair (4)", ReportLine::kCapacity - 5,
       L"\U0001F600", ReportLine::kCapacity - 5},
      {"four bytes left, a surrogate pair", ReportLine::kCapacity - 6,
       L"\U0001F600", ReportLine::kCapacity - 2},
      {"a long path", 0, std::wstring(6000, L'\u0436'),
       ReportLine::kCapacity - 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ReportLine line;
    const std::string ascii(c.ascii_before, 'a');
    line.Add(ascii.c_str());
    line.AddWide(c.wide.c_str());
    line.AddHex(0xC0000005);
    line.Add("!");
    EXPECT_LE(line.length(), ReportLine::kCapacity - 2);
    EXPECT_EQ(std::strlen(line.text()), line.length());
    if (c.length + 11 <= ReportLine::kCapacity - 2) {
      EXPECT_EQ(line.length(), c.length + 11);  // "0xC0000005!"
    } else {
      EXPECT_GE(line.length(), c.length);
    }
  }
}

TEST(ReportLineTest, EncodesUtf16AsUtf8) {
  ReportLine line;
  line.AddWide(L"Z\u00fcrich \u20ac \U0001F600");
  EXPECT_STREQ(line.text(), "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80");
  ReportLine unpaired;
  const wchar_t text[] = {L'a', static_cast<wchar_t>(0xD800), L'b',
                          static_cast<wchar_t>(0xDC00), 0};
  unpaired.AddWide(text);
  EXPECT_STREQ(unpaired.text(),
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD");
  line.AddHex(0x2A);
  EXPECT_STREQ(line.text() + std::strlen(line.text()) - 10, "0x0000002A");
}

}  // namespace
