/*
 * Without a recorded check one is due; otherwise `now` decides, with exactly 24 hours counting as
 * due.
 */
#include "runner/updates/check_schedule.h"

bool UpdateCheckDue(const UpdateState& state, int64_t now) {
  if (!state.last_check) return true;
  const int64_t last = *state.last_check;
  return now < last || now - last >= kUpdateCheckIntervalSeconds;
}
