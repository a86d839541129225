// ASCII text (URLs, hosts, version and file names VELKO makes) as the wide
// text Windows' functions take.
#pragma once

#include <string>

inline std::wstring WidenAscii(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}
