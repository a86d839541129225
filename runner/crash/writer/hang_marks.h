// What marks a hang dump, a dump of a VELKO that was not responding, written
// while it ran on (its file name ends in "-hang.dmp" as well):
//
//   - its exception record has the code kHangExceptionCode, on the UI thread,
//     at the instruction where the thread stood, with two parameters: how
//     many milliseconds a message had waited for the thread when the dump
//     was written, and the threshold in milliseconds;
//   - a user stream kHangStreamType says the same for readers that look for
//     it: u32 version (1), u32 UI thread id, u32 milliseconds waited, u32
//     threshold, little-endian.
//
// Nothing was raised in VELKO: the record is the writer's own. The code has
// the customer bit (no system code has it) and informational severity.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint32_t kHangExceptionCode = 0x6048414Eu;
inline constexpr uint32_t kHangStreamType = 0x474E4856u;  // "VHNG"

inline std::vector<uint8_t> HangStream(uint32_t thread_id,
                                       uint32_t milliseconds,
                                       uint32_t threshold) {
  std::vector<uint8_t> stream;
  for (const uint32_t value : {1u, thread_id, milliseconds, threshold}) {
    for (int shift = 0; shift < 32; shift += 8) {
      stream.push_back(static_cast<uint8_t>(value >> shift));
    }
  }
  return stream;
}
