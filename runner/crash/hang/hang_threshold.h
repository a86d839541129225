// How long a message may wait for the UI thread before VELKO counts as not
// responding: the build's value (VELKO_HANG_THRESHOLD_MS, 5000 by default,
// as Windows itself takes a window to be not responding after five seconds),
// or the environment variable of the same name, for tests and for support
// that wants hangs of a shorter kind reported.
//
//   uint32_t threshold = ChooseHangThreshold(value_or_null, kBuiltThreshold);
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr uint32_t kMinHangThreshold = 1000;    // milliseconds
inline constexpr uint32_t kMaxHangThreshold = 600000;  // ten minutes

// The value of the variable when it is a decimal number of milliseconds in
// [kMinHangThreshold, kMaxHangThreshold], else `built` (also when `value` is
// null: no variable).
uint32_t ChooseHangThreshold(const char* value, uint32_t built);
