// The part of file access shared by both platforms: temporary file names.
#include "firebase/platform/file_access.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <random>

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

// Where this process's serials start: random, so that processes whose ids
// repeat (as in fresh PID namespaces sharing a folder) still pick different
// names.
uint64_t RandomStart() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No random source: the clock still differs between processes.
    return static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

uint64_t NextSerial() {
  static std::atomic<uint64_t> next{RandomStart()};
  return next.fetch_add(1);
}

}  // namespace

std::string TemporaryFileName(uint64_t process, uint64_t thread,
                              uint64_t serial) {
  std::string name = kTemporaryPrefix;
  AppendHex(process, &name);
  name += '-';
  AppendHex(thread, &name);
  name += '-';
  AppendHex(serial, &name);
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
  const size_t first = ids.find('-');
  if (first == std::string::npos) return false;
  const size_t second = ids.find('-', first + 1);
  return second != std::string::npos && IsHex(ids.substr(0, first)) &&
         IsHex(ids.substr(first + 1, second - first - 1)) &&
         IsHex(ids.substr(second + 1));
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

NativeString NextTemporaryPath(const NativeString& path, uint64_t process,
                               uint64_t thread) {
  return FolderOf(path) +
         Utf8ToNative(TemporaryFileName(process, thread, NextSerial()));
}

}  // namespace internal
}  // namespace firebase
