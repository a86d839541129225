// The times of an update feed: UTC in the one RFC 3339 form
// "YYYY-MM-DDTHH:MM:SSZ" (upper-case T and Z, no fraction, no offset), years
// 1970 to 9999, as seconds since 1970.
//
//   ParseFeedTime("2026-12-18T00:00:00Z") == 1797552000
//   FormatFeedTime(1797552000) == "2026-12-18T00:00:00Z"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Seconds since 1970 (UTC), or nullopt for any other text or a date that
// does not exist (February 30, a 13th month, hour 24, second 60).
std::optional<int64_t> ParseFeedTime(std::string_view text);

// The text ParseFeedTime reads back; times outside its years are clamped to
// 1970-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
std::string FormatFeedTime(int64_t seconds);
