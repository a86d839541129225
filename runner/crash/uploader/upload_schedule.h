// When dumps may go: at most kUploadsPerHour attempts in any hour (a crash
// loop must not flood the developer's service or the user's connection), and
// a dump whose upload failed waits before its next attempt, longer after each
// failure (RetryDelaySeconds). Decided apart from the file system and the
// network, on an UploadState (upload_state.h) and the time `now` in seconds
// since 1970.
//
//   std::vector<std::string> due = ChooseUploads(pending, state, now);
//   for (const std::string& dump : due) {
//     RecordUploadAttempt(&state, dump, now);   // saved before connecting:
//     ...                                       // a cut upload counts as
//     failed RecordUploadOutcome(&state, dump, delivered, reason);
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/crash/uploader/upload_state.h"

inline constexpr size_t kUploadsPerHour = 4;

// Seconds to wait after the `failures`-th failure in a row: 15 minutes,
// doubled with each further failure, at most a day.
int64_t RetryDelaySeconds(uint32_t failures);

// Of `pending` (dump names, the newest first), those that may go now, in the
// same order: not waiting out a retry delay, and no more than the hour's
// limit leaves. Attempts recorded more than an hour before or after `now` do
// not count (a clock set back does not stop uploads), and a retry time more
// than a day ahead of `now` has passed.
std::vector<std::string> ChooseUploads(const std::vector<std::string>& pending,
                                       const UploadState& state, int64_t now);

// Counts an attempt for `dump` now, as failed until RecordUploadOutcome says
// otherwise.
void RecordUploadAttempt(UploadState* state, std::string_view dump,
                         int64_t now);
// Delivered: `dump` has no retry record any more. Otherwise its record keeps
// the count and time RecordUploadAttempt gave it, with `reason`.
void RecordUploadOutcome(UploadState* state, std::string_view dump,
                         bool delivered, std::string_view reason);

// Drops retries of dumps not in `existing` and attempts older than an hour.
void ForgetOldUploadRecords(UploadState* state,
                            const std::vector<std::string>& existing,
                            int64_t now);
