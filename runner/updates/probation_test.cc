/*
 * Checks the matching of dump names, the probation's count over a series of starts, and the daily
 * update check. Times and process ids are plain numbers, mostly around kStart, so no clock or real
 * dump is needed. OnProbationStart changes the state it is given, so the order of the calls inside
 * a test is part of what it checks.
 */
#include "runner/updates/probation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/updates/check_schedule.h"

namespace {

// `text` must be a valid version, since the parsed result is dereferenced without a test.
UpdateVersion Version(const char* text) { return *ParseUpdateVersion(text); }

// 2026-12-16T16:20:00Z
constexpr int64_t kStart = 1797438000;

TEST(ProbationTest, AnEarlyCrashIsADumpOfTheLastStartWithinHalfAMinute) {
  const Probation probation = {Version("1.6.2+2058"), 0, 1, 4242, kStart};
  const struct {
    const char* dump;
    bool early;
  } kCases[] = {
      {"VELKO-20261216T162000Z-4242.dmp", true},
      {"VELKO-20261216T162030Z-4242.dmp", true},
      {"VELKO-20261216T162031Z-4242.dmp", false},  // too late
      {"VELKO-20261216T161959Z-4242.dmp", false},  // before the start
      {"VELKO-20261216T162005Z-4243.dmp", false},  // another process
      {"VELKO-20261216T162005Z-4242-hang.dmp", false},
      {"VELKO-20261216T162005Z-.dmp", false},
      {"VELKO-20261216X162005Z-4242.dmp", false},
      {"VELKO-20261316T162005Z-4242.dmp", false},  // no 13th month
      {"VELKO-20261216T162005Z-99999999999.dmp", false},
      {"VELKO-20261216T162005Z-4242.dmp.sent", false},
  };
  for (const auto& c : kCases) {
    // The unrelated "other.dmp" comes first, so a name that does not parse must not stop the
    // search.
    EXPECT_EQ(LastStartCrashedEarly(probation, {"other.dmp", c.dump}), c.early)
        << c.dump;
  }
  // The dump still matches by process and time, so only the zero count of starts can make the
  // answer false.
  Probation never_started = probation;
  never_started.starts = 0;
  EXPECT_FALSE(LastStartCrashedEarly(never_started,
                                     {"VELKO-20261216T162000Z-4242.dmp"}));
}

TEST(ProbationTest, TwoEarlyCrashesInARowRollBackAtTheNextStart) {
  const UpdateVersion running = Version("1.6.2+2058");
  UpdateState state;
  state.probation = Probation{running, 0, 0, 0, 0};
  EXPECT_EQ(OnProbationStart(&state, running, 10, kStart, false),
            ProbationStart::kRecorded);
  EXPECT_EQ(state.probation->starts, 1u);
  EXPECT_EQ(state.probation->last_process, 10u);
  EXPECT_EQ(state.probation->last_start, kStart);
  // The first start crashed early; the second did not: the count starts over.
  EXPECT_EQ(OnProbationStart(&state, running, 11, kStart + 60, true),
            ProbationStart::kRecorded);
  EXPECT_EQ(state.probation->early_crashes, 1u);
  EXPECT_EQ(OnProbationStart(&state, running, 12, kStart + 120, false),
            ProbationStart::kRecorded);
  EXPECT_EQ(state.probation->early_crashes, 0u);
  // Counting begins again from zero: this call takes early_crashes to 1, and the next one reaches
  // 2, which is kRollbackCrashes.
  EXPECT_EQ(OnProbationStart(&state, running, 13, kStart + 180, true),
            ProbationStart::kRecorded);
  EXPECT_EQ(OnProbationStart(&state, running, 14, kStart + 240, true),
            ProbationStart::kRollBack);
  EXPECT_FALSE(state.probation);
  ASSERT_EQ(state.bad_versions.size(), 1u);
  EXPECT_EQ(state.bad_versions[0], running);
}

TEST(ProbationTest, ProbationEndsAfterItsStartsAndBelongsToOneVersion) {
  const UpdateVersion running = Version("1.6.2+2058");
  UpdateState state;
  state.probation = Probation{running, 0, 0, 0, 0};
  for (uint32_t start = 1; start <= kProbationStarts; ++start) {
    EXPECT_EQ(OnProbationStart(&state, running, start, kStart, false),
              ProbationStart::kRecorded);
  }
  // The last start of the probation is judged too.
  UpdateState crashed = state;
  // With five starts counted, one early crash gives a count of 1, below kRollbackCrashes, so the
  // probation ends instead of rolling back.
  EXPECT_EQ(OnProbationStart(&crashed, running, 99, kStart, true),
            ProbationStart::kRecorded);
  EXPECT_FALSE(crashed.probation);
  EXPECT_EQ(OnProbationStart(&state, running, 99, kStart, false),
            ProbationStart::kRecorded);
  EXPECT_FALSE(state.probation);
  // With the probation gone, a reported crash has nothing to count against.
  EXPECT_EQ(OnProbationStart(&state, running, 99, kStart, true),
            ProbationStart::kUnchanged);

  // One early crash is held and another is reported, but the probation is for a different version:
  // it is dropped, and no version is marked bad.
  state.probation = Probation{Version("1.6.1+2057"), 1, 1, 0, 0};
  EXPECT_EQ(OnProbationStart(&state, running, 1, kStart, true),
            ProbationStart::kRecorded);
  EXPECT_FALSE(state.probation);
  EXPECT_TRUE(state.bad_versions.empty());
}

TEST(CheckScheduleTest, OnceADayFromTheLastCheck) {
  UpdateState state;
  EXPECT_TRUE(UpdateCheckDue(state, kStart));
  state.last_check = kStart;
  EXPECT_FALSE(UpdateCheckDue(state, kStart));
  // The edge of the interval: one second short of it is not due, the full interval is.
  EXPECT_FALSE(UpdateCheckDue(state, kStart + kUpdateCheckIntervalSeconds - 1));
  EXPECT_TRUE(UpdateCheckDue(state, kStart + kUpdateCheckIntervalSeconds));
  EXPECT_TRUE(UpdateCheckDue(state, kStart - 1));  // the clock went back
}

}  // namespace
