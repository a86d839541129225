// The part of file access shared by both platforms: temporary file names.
#include "firebase/platform/file_access.h"

namespace firebase {
namespace internal {
namespace {

constexpr char kTemporaryPrefix[] = "~";
constexpr char kTemporarySuffix[] = ".tmp";

void AppendHex(uint64_t value, std::string* out) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out->push_back(digits[--count]);
}

// One or more lowercase hex digits.
bool IsHex(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string TemporaryFileName(uint64_t process, uint64_t thread) {
  std::string name = kTemporaryPrefix;
  AppendHex(process, &name);
  name += '-';
  AppendHex(thread, &name);
  return name + kTemporarySuffix;
}

bool IsTemporaryFileName(const std::string& name) {
  const size_t prefix = sizeof(kTemporaryPrefix) - 1;
  const size_t suffix = sizeof(kTemporarySuffix) - 1;
  if (name.size() <= prefix + suffix ||
      name.compare(0, prefix, kTemporaryPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kTemporarySuffix) != 0) {
    return false;
  }
  const std::string ids = name.substr(prefix, name.size() - prefix - suffix);
  const size_t dash = ids.find('-');
  return dash != std::string::npos && IsHex(ids.substr(0, dash)) &&
         IsHex(ids.substr(dash + 1));
}

NativeString FolderOf(const NativeString& path) {
#if defined(_WIN32)
  static constexpr NativeChar kSeparators[] = {'/', '\\', 0};
#else
  static constexpr NativeChar kSeparators[] = {'/', 0};
#endif
  const size_t last = path.find_last_of(kSeparators);
  return last == NativeString::npos ? NativeString() : path.substr(0, last + 1);
}

NativeString TemporaryPathNextTo(const NativeString& path, uint64_t process,
                                 uint64_t thread) {
  return FolderOf(path) + Utf8ToNative(TemporaryFileName(process, thread));
}

}  // namespace internal
}  // namespace firebase
