/*
 * Judges at each start whether the start before it crashed early, and keeps the count that ends a
 * new version's probation or rolls it back. LastStartCrashedEarly has to run before
 * OnProbationStart: it compares the dumps with the process id and time of the last start, which
 * OnProbationStart then overwrites with those of the current one. The caller passes the first
 * answer into the second call and acts on the returned ProbationStart.
 */
#include "runner/updates/probation.h"

#include <algorithm>
#include <optional>

#include "runner/updates/feed_time.h"

namespace {

// "VELKO-20261216T163640Z-4242.dmp": the crash's time and process id.
bool ParseCrashDumpName(std::string_view name, int64_t* time,
                        uint32_t* process_id) {
  constexpr std::string_view kPrefix = "VELKO-";
  constexpr std::string_view kSuffix = ".dmp";
  // The 17 is the 16-character stamp and the '-' after it. This check comes first so that the
  // fixed positions read below exist; a name of exactly 27 characters passes here with an empty
  // id, which is refused later.
  if (name.size() < kPrefix.size() + 17 + kSuffix.size() ||
      name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  // The stamp is the feed's time without its separators.
  const std::string_view stamp = name.substr(kPrefix.size(), 16);
  std::string time_text = "YYYY-MM-DDTHH:MM:SSZ";
  constexpr size_t kDigitAt[] = {0, 1,  2,  3,  5,  6,  8,
                                 9, 11, 12, 14, 15, 17, 18};
  constexpr size_t kStampAt[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14};
  for (size_t i = 0; i < 14; ++i) time_text[kDigitAt[i]] = stamp[kStampAt[i]];
  if (stamp[8] != 'T' || stamp[15] != 'Z' || name[kPrefix.size() + 16] != '-') {
    return false;
  }
  const std::optional<int64_t> parsed = ParseFeedTime(time_text);
  const std::string_view id = name.substr(
      kPrefix.size() + 17, name.size() - kPrefix.size() - 17 - kSuffix.size());
  if (!parsed || id.empty() || id.size() > 10) return false;
  uint64_t value = 0;
  for (const char c : id) {
    // This also keeps out hang dumps: "4242-hang" fits in ten characters but stops at its '-'.
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can reach 9999999999, so the range is checked in 64 bits before narrowing.
  if (value > UINT32_MAX) return false;
  *time = *parsed;
  *process_id = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool LastStartCrashedEarly(const Probation& probation,
                           const std::vector<std::string>& dump_names) {
  if (probation.starts == 0) return false;
  return std::any_of(dump_names.begin(), dump_names.end(),
                     [&](const std::string& name) {
                       int64_t time = 0;
                       uint32_t process_id = 0;
                       // The start's time and the dump's are whole seconds of
                       // one clock.
                       return ParseCrashDumpName(name, &time, &process_id) &&
                              process_id == probation.last_process &&
                              time >= probation.last_start &&
                              time - probation.last_start <= kEarlyCrashSeconds;
                     });
}

ProbationStart OnProbationStart(UpdateState* state,
                                const UpdateVersion& running,
                                uint32_t process_id, int64_t now,
                                bool last_crashed_early) {
  if (!state->probation) return ProbationStart::kUnchanged;
  Probation& probation = *state->probation;
  if (probation.version != running) {
    state->probation.reset();
    return ProbationStart::kRecorded;
  }
  const uint32_t early_crashes = probation.starts > 0 && last_crashed_early
                                     ? probation.early_crashes + 1
                                     : 0;
  // This comes before the end of the probation, so a crash of its last start still counts: with
  // starts at 5 and early_crashes at 1, another early crash rolls back at the sixth start.
  if (early_crashes >= kRollbackCrashes) {
    state->bad_versions.push_back(running);
    state->probation.reset();
    return ProbationStart::kRollBack;
  }
  if (probation.starts >= kProbationStarts) {
    state->probation.reset();
    return ProbationStart::kRecorded;
  }
  probation.early_crashes = early_crashes;
  probation.starts += 1;
  probation.last_process = process_id;
  probation.last_start = now;
  return ProbationStart::kRecorded;
}
