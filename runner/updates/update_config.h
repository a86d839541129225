// What a build of VELKO.exe brings to its updates: the public key its feeds
// are signed with and the feed URL it was built with (the generated
// velko_update_config.h, which the entry point compiles, so builds with
// other keys share the rest of the code).
#pragma once

#include <array>
#include <cstdint>

struct UpdateConfig {
  bool has_key = false;
  std::array<uint8_t, 64> public_key = {};  // X ‖ Y of a P-256 point
  const char* feed_url = "";                // empty: none built in
};
