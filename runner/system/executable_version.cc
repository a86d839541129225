#include "runner/system/executable_version.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

// Read straight from the resource: VS_VERSIONINFO's fixed file info follows
// its header and key at offset 40, its size in the header's second word. (No
// signature or key is compared: the release's tools find the resource by
// them, and a copy in the code would be found first.)
std::string ExecutableVersion() {
  const HRSRC found =
      FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
  const HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const auto* data = static_cast<const unsigned char*>(
      loaded ? LockResource(loaded) : nullptr);
  constexpr size_t kFixedAt = 40;
  if (data == nullptr ||
      SizeofResource(nullptr, found) < kFixedAt + sizeof(VS_FIXEDFILEINFO)) {
    return "unknown";
  }
  uint16_t value_size = 0;
  std::memcpy(&value_size, data + 2, sizeof(value_size));
  if (value_size != sizeof(VS_FIXEDFILEINFO)) return "unknown";
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, data + kFixedAt, sizeof(fixed));
  return std::to_string(HIWORD(fixed.dwProductVersionMS)) + "." +
         std::to_string(LOWORD(fixed.dwProductVersionMS)) + "." +
         std::to_string(HIWORD(fixed.dwProductVersionLS)) + "+" +
         std::to_string(LOWORD(fixed.dwProductVersionLS));
}
