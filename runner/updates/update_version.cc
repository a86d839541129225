/*
 * Reads a version text field by field from the left, each ParseField call shortening the one view
 * that the next call reads, prints it back, and orders versions without their PATCH.
 */
#include "runner/updates/update_version.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace {

// Decimal digits up to `separator` (or the end when it is '\0'), no leading
// zero, at most `max`; `*rest` keeps what follows the separator.
std::optional<uint32_t> ParseField(std::string_view* rest, char separator,
                                   uint32_t max) {
  const size_t end = separator == '\0' ? rest->size() : rest->find(separator);
  // Five digits are enough for the largest bound, 65535, and keep `value` at 99999 or less, so it
  // cannot overflow. npos means the separator is missing, as the '+' is in "1.6.0".
  if (end == std::string_view::npos || end == 0 || end > 5) return std::nullopt;
  const std::string_view digits = rest->substr(0, end);
  // A lone "0" passes, while "00" and "01" do not, so each version has one spelling.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  *rest = rest->substr(separator == '\0' ? end : end + 1);
  return value;
}

}  // namespace

std::string UpdateVersion::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) + "+" + std::to_string(build);
}

std::optional<UpdateVersion> ParseUpdateVersion(std::string_view text) {
  std::string_view rest = text;
  const std::optional<uint32_t> major = ParseField(&rest, '.', 255);
  if (!major) return std::nullopt;
  const std::optional<uint32_t> minor = ParseField(&rest, '.', 255);
  if (!minor) return std::nullopt;
  const std::optional<uint32_t> patch = ParseField(&rest, '+', 65535);
  if (!patch) return std::nullopt;
  // Without a separator the field takes all that is left, so trailing text fails here: "2056+1" is
  // six characters long.
  const std::optional<uint32_t> build = ParseField(&rest, '\0', 65535);
  if (!build) return std::nullopt;
  return UpdateVersion{*major, *minor, *patch, *build};
}

bool IsLaterProduct(const UpdateVersion& a, const UpdateVersion& b) {
  return std::tie(a.major, a.minor, a.build) >
         std::tie(b.major, b.minor, b.build);
}
