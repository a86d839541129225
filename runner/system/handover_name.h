// The names of the mappings in which one VELKO process hands another its
// work (a crash writer's request, a background role): a prefix, then the
// handing process's id and a number that differs for every mapping, in
// upper-case hexadecimal (8 and 16 digits, "0000002A-00000000DEADBEEF").
// Only a name of that form is ever opened.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kHandoverNameDigits = 8 + 1 + 16;

// Writes the kHandoverNameDigits characters after the prefix to `out`, no
// null (no heap: a crashed process names its writer's request with it).
inline void FormatHandoverDigits(uint32_t process_id, uint64_t unique,
                                 wchar_t* out) {
  constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    out[at++] = kDigits[(process_id >> (28 - 4 * i)) & 0xF];
  }
  out[at++] = L'-';
  for (int i = 0; i < 16; ++i) {
    out[at++] = kDigits[(unique >> (60 - 4 * i)) & 0xF];
  }
}

// True when `name` (`length` characters) is the `prefix_length` characters
// of `prefix` followed by the digits above.
inline bool IsHandoverName(const wchar_t* prefix, size_t prefix_length,
                           const wchar_t* name, size_t length) {
  if (length != prefix_length + kHandoverNameDigits) return false;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = name[i];
    const bool fits = i < prefix_length        ? c == prefix[i]
                      : i == prefix_length + 8 ? c == L'-'
                                               : (c >= L'0' && c <= L'9') ||
                                                     (c >= L'A' && c <= L'F');
    if (!fits) return false;
  }
  return true;
}
