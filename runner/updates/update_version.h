// VELKO's version as releases name it, "MAJOR.MINOR.PATCH+BUILD" (1.6.0+2056),
// with the bounds of the version resource and Windows Installer (MAJOR and
// MINOR at most 255, PATCH and BUILD at most 65535; decimal, no sign, no
// leading zero), and its order.
//
//   std::optional<UpdateVersion> v = ParseUpdateVersion("1.7.0+2060");
//   if (v && *v > running) ...
//
// Windows Installer compares only MAJOR.MINOR.BUILD (the product version):
// two versions that differ only in PATCH are one product to it, which the
// update rules take into account (update_rules.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

struct UpdateVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t build = 0;

  // "1.6.0+2056", which ParseUpdateVersion reads back.
  std::string ToString() const;

  // By MAJOR, MINOR, PATCH, then BUILD.
  friend bool operator<(const UpdateVersion& a, const UpdateVersion& b) {
    return std::tie(a.major, a.minor, a.patch, a.build) <
           std::tie(b.major, b.minor, b.patch, b.build);
  }
  friend bool operator>(const UpdateVersion& a, const UpdateVersion& b) {
    return b < a;
  }
  friend bool operator<=(const UpdateVersion& a, const UpdateVersion& b) {
    return !(b < a);
  }
  friend bool operator>=(const UpdateVersion& a, const UpdateVersion& b) {
    return !(a < b);
  }
  friend bool operator==(const UpdateVersion& a, const UpdateVersion& b) {
    return !(a < b) && !(b < a);
  }
  friend bool operator!=(const UpdateVersion& a, const UpdateVersion& b) {
    return !(a == b);
  }
};

// The version, or nullopt for anything else (other characters, a missing or
// extra field, a leading zero, a number over its bound).
std::optional<UpdateVersion> ParseUpdateVersion(std::string_view text);

// True when Windows Installer takes `a` for a later product than `b`: its
// MAJOR.MINOR.BUILD is higher.
bool IsLaterProduct(const UpdateVersion& a, const UpdateVersion& b);
