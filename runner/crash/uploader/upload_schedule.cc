/*
 * Decides which pending dumps may go at a given time and keeps the records that decide it.
 * ChooseUploads only reads the state; RecordUploadAttempt counts an attempt as a failure with its
 * next retry time, and RecordUploadOutcome then removes that record or puts in the real reason.
 * The attempt therefore has to be recorded before its outcome. Clock arithmetic goes through
 * SaturatedAdd, so extreme times neither wrap nor overflow.
 */
#include "runner/crash/uploader/upload_schedule.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t kHour = 60 * 60;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kFirstRetryDelay = 15 * 60;

// a + b, held at the ends of the range instead of overflowing (a clock can
// say anything).
int64_t SaturatedAdd(int64_t a, int64_t b) {
  // The limit is moved by `b` rather than summing first, since signed overflow is undefined; max -
  // b cannot overflow for a positive b.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

// Whether `time` is no more than an hour before or after `now`.
bool WithinAnHour(int64_t time, int64_t now) {
  return time >= SaturatedAdd(now, -kHour) && time <= SaturatedAdd(now, kHour);
}

UploadRetry* FindRetry(UploadState* state, std::string_view dump) {
  for (UploadRetry& retry : state->retries) {
    if (retry.dump == dump) return &retry;
  }
  return nullptr;
}

const UploadRetry* FindRetry(const UploadState& state, std::string_view dump) {
  for (const UploadRetry& retry : state.retries) {
    if (retry.dump == dump) return &retry;
  }
  return nullptr;
}

// Whether `retry` still waits out its delay at `now`. A time more than a day
// ahead was set by a clock that has since gone back; it no longer holds.
bool Waiting(const UploadRetry& retry, int64_t now) {
  // RecordUploadAttempt sets a time at most a day ahead, so now + 86400 still waits while now +
  // 86401 does not.
  return retry.not_before > now && retry.not_before <= SaturatedAdd(now, kDay);
}

}  // namespace

int64_t RetryDelaySeconds(uint32_t failures) {
  if (failures == 0) return 0;
  int64_t delay = kFirstRetryDelay;
  // Failures 1, 2, 3 give 900, 1800, 3600 seconds; the eighth reaches 115200 and is cut to 86400.
  // Stopping at a day keeps huge counts from overflowing `delay` or looping long.
  for (uint32_t i = 1; i < failures && delay < kDay; ++i) delay *= 2;
  return std::min(delay, kDay);
}

std::vector<std::string> ChooseUploads(const std::vector<std::string>& pending,
                                       const UploadState& state, int64_t now) {
  size_t recent = 0;
  for (int64_t attempt : state.attempts) {
    if (WithinAnHour(attempt, now)) ++recent;
  }
  // Unsigned: with 5 recent attempts, 4 - 5 would wrap to a huge allowance.
  size_t left = recent < kUploadsPerHour ? kUploadsPerHour - recent : 0;
  std::vector<std::string> due;
  for (const std::string& dump : pending) {
    if (left == 0) break;
    const UploadRetry* retry = FindRetry(state, dump);
    // A waiting dump takes no slot, so an older one can go instead.
    if (retry != nullptr && Waiting(*retry, now)) continue;
    due.push_back(dump);
    --left;
  }
  return due;
}

void RecordUploadAttempt(UploadState* state, std::string_view dump,
                         int64_t now) {
  state->attempts.push_back(now);
  if (state->attempts.size() > kMaxStateRecords) {
    state->attempts.erase(state->attempts.begin(),
                          state->attempts.end() - kMaxStateRecords);
  }
  UploadRetry* retry = FindRetry(state, dump);
  if (retry == nullptr) {
    // Makes room for one: a full list of 64 keeps its last 63, and the first record's back-off is
    // lost.
    if (state->retries.size() >= kMaxStateRecords) {
      state->retries.erase(state->retries.begin(),
                           state->retries.end() - (kMaxStateRecords - 1));
    }
    state->retries.push_back(UploadRetry{std::string(dump), 0, 0, ""});
    // Taken after push_back, which can move the elements.
    retry = &state->retries.back();
  }
  // Held at the top, as wrapping to 0 would drop the delay.
  if (retry->failures < std::numeric_limits<uint32_t>::max()) {
    ++retry->failures;
  }
  retry->not_before = SaturatedAdd(now, RetryDelaySeconds(retry->failures));
  retry->reason = "the upload did not finish";
}

void RecordUploadOutcome(UploadState* state, std::string_view dump,
                         bool delivered, std::string_view reason) {
  if (delivered) {
    state->retries.erase(
        std::remove_if(state->retries.begin(), state->retries.end(),
                       [&](const UploadRetry& r) { return r.dump == dump; }),
        state->retries.end());
    return;
  }
  // Without an attempt recorded first there is no count or time to keep.
  if (UploadRetry* retry = FindRetry(state, dump)) {
    retry->reason = std::string(reason);
  }
}

void ForgetOldUploadRecords(UploadState* state,
                            const std::vector<std::string>& existing,
                            int64_t now) {
  // The same inclusive edge as WithinAnHour: an attempt exactly an hour old still counts and
  // stays.
  const int64_t hour_ago = SaturatedAdd(now, -kHour);
  state->attempts.erase(
      std::remove_if(state->attempts.begin(), state->attempts.end(),
                     [&](int64_t attempt) { return attempt < hour_ago; }),
      state->attempts.end());
  state->retries.erase(
      std::remove_if(state->retries.begin(), state->retries.end(),
                     [&](const UploadRetry& retry) {
                       return std::find(existing.begin(), existing.end(),
                                        retry.dump) == existing.end();
                     }),
      state->retries.end());
}
