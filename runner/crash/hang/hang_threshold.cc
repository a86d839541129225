/*
 * Parses the threshold by hand, falling back to the built value on anything but plain digits in
 * range.
 */
#include "runner/crash/hang/hang_threshold.h"

uint32_t ChooseHangThreshold(const char* value, uint32_t built) {
  if (value == nullptr) return built;
  const std::string_view text(value);
  // Six digits give at most 999999, so the sum cannot overflow.
  if (text.empty() || text.size() > 6) return built;
  uint32_t milliseconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return built;
    milliseconds = milliseconds * 10 + static_cast<uint32_t>(c - '0');
  }
  if (milliseconds < kMinHangThreshold || milliseconds > kMaxHangThreshold) {
    return built;
  }
  return milliseconds;
}
