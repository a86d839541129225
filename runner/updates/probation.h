// A new version on probation: its first kProbationStarts starts after an
// update. A start that crashed within kEarlyCrashSeconds (its crash reporting
// left a dump named with the process id and the time of the crash) is an
// early crash; kRollbackCrashes of them in consecutive starts roll the update
// back at the next start, before the engine is loaded, so a version that
// crashes before its first frame is rolled back too.
//
// Half a minute covers the start of the app on a slow machine (a cold disk,
// a scanner reading every file) and its first work; a crash later than that
// more likely follows something the user did, which an older version may not
// survive either, and is no reason to throw away a version that starts.
//
//   // at each start of VELKO, with the dumps in the crash reports folder
//   bool crashed = LastStartCrashedEarly(state.probation, dump_names);
//   switch (OnProbationStart(&state, running, pid, now, crashed)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/updates/update_state.h"
#include "runner/updates/update_version.h"

inline constexpr uint32_t kProbationStarts = 5;
inline constexpr int64_t kEarlyCrashSeconds = 30;
inline constexpr uint32_t kRollbackCrashes = 2;

// Whether one of `dump_names` (file names of the crash reports folder) is a
// crash dump (not a hang dump) of the probation's last start, written within
// kEarlyCrashSeconds of it.
bool LastStartCrashedEarly(const Probation& probation,
                           const std::vector<std::string>& dump_names);

enum class ProbationStart {
  kUnchanged,  // no probation for the running version: nothing to write
  kRecorded,   // the state changed: write it, then start as usual
  kRollBack,   // the state records the version as bad: write it and roll
               // the update back instead of starting
};

// Counts the start of `running` (process `process_id`, at `now`) in
// `state`'s probation; `last_crashed_early` says whether its last start
// crashed early. A probation of another version (the update was undone by
// hand, or a rollback ran) is dropped.
ProbationStart OnProbationStart(UpdateState* state,
                                const UpdateVersion& running,
                                uint32_t process_id, int64_t now,
                                bool last_crashed_early);
