// When VELKO looks for an update on its own: at most once per interval, from
// the time of the last check (a check that failed counts, so a server that
// is down is not asked at every start). A clock set back makes a check due.
#pragma once

#include <cstdint>

#include "runner/updates/update_state.h"

inline constexpr int64_t kUpdateCheckIntervalSeconds = 24 * 60 * 60;

// With automatic checks on (the caller's part): whether one is due at `now`.
bool UpdateCheckDue(const UpdateState& state, int64_t now);
