// Which dumps a new one prunes from the crash reports folder.

#include "runner/crash/reports/pruning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

// Hang dumps count toward the limit like crash dumps: a new hang dump beside
// twelve dumps, two of them hang dumps, prunes the three oldest, whatever
// their kind.
TEST(CrashReportsPruningTest, HangDumpsCountLikeCrashDumps) {
  std::vector<CrashReportFile> files = TwelveDumps();
  files[0].name = L"VELKO-00-hang.dmp";
  files[5].name = L"VELKO-05-hang.dmp";
  files.push_back({L"VELKO-new-hang.dmp", kNow, false});
  EXPECT_EQ(Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new-hang.dmp", 10,
                                              kNow)),
            (std::vector<std::wstring>{L"VELKO-00-hang.dmp", L"VELKO-01.dmp",
                                       L"VELKO-02.dmp"}));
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

TEST(CrashReportsPruningTest, PartialDumpsAndUnfinishedWritesGoWhenStale) {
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
  // The uploader's unfinished writes, the same way.
  files.push_back({L"uploads.state.tmp", kNow - 120 * kSecond, false});
  files.push_back({L"VELKO-old.dmp.sent.tmp", kNow - 120 * kSecond, false});
  files.push_back({L"VELKO-now.dmp.sent.tmp", kNow - 5 * kSecond, false});
  files.push_back({L"notes.tmp", 0, false});
  files.push_back({L"VELKO-1.dmp.tmp", 0, false});
  EXPECT_EQ(
      Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow)),
      (std::vector<std::wstring>{
          L"VELKO-future.dmp.partial", L"VELKO-old.dmp.partial",
          L"VELKO-old.dmp.sent.tmp", L"uploads.state.tmp"}));
}

TEST(CrashReportsPruningTest, WithoutTheNewDumpTheNewestTenStay) {
  // The new dump's name is not in the folder (renamed away meanwhile).
  EXPECT_EQ(Sorted(ChooseCrashReportsToDelete(TwelveDumps(), L"VELKO-new.dmp",
                                              10, kNow)),
            (std::vector<std::wstring>{L"VELKO-00.dmp", L"VELKO-01.dmp"}));
}

TEST(CrashReportsPruningTest, UploadRecordsGoWithTheirDumps) {
  std::vector<CrashReportFile> files = TwelveDumps();
  files.push_back({L"VELKO-new.dmp", kNow, false});
  // Sent or pending, a dump counts the same: VELKO-00 to -02 go, and the
  // records of the ones going or gone go with them.
  files.push_back({L"VELKO-00.dmp.sent", kNow, false});
  files.push_back({L"VELKO-05.dmp.sent", 0, false});
  files.push_back({L"VELKO-new.dmp.sent", kNow, false});
  files.push_back({L"VELKO-gone.dmp.sent", kNow, false});
  files.push_back({L"uploads.state", kNow, false});
  EXPECT_EQ(
      Sorted(ChooseCrashReportsToDelete(files, L"VELKO-new.dmp", 10, kNow)),
      (std::vector<std::wstring>{L"VELKO-00.dmp", L"VELKO-00.dmp.sent",
                                 L"VELKO-01.dmp", L"VELKO-02.dmp",
                                 L"VELKO-gone.dmp.sent"}));
}

}  // namespace
