/*
 * Builds the path of an application's data folder and, on request, creates it. AppDataDir checks
 * the name, asks LocalAppDataFolder for the base, then either creates the path piece by piece
 * through SplitString and EnsureDirectory or appends the name whole. Failures come back as an
 * empty string.
 */
#include "firebase/platform/app_data_dir.h"

namespace firebase {
namespace {

void SetError(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
}

}  // namespace

std::string AppDataDir(const char* app_name, bool should_create,
                       std::string* error) {
  if (app_name == nullptr || app_name[0] == '\0') {
    SetError(error, "AppDataDir failed: no app_name provided");
    return std::string();
  }
  const std::string name(app_name);
  if (name.find('\\') != std::string::npos) {
    SetError(error,
             "AppDataDir failed: app_name should not contain backward slashes");
    return std::string();
  }
  NativeString base;
  if (!internal::LocalAppDataFolder(&base, error)) return std::string();
  if (base.empty()) return std::string();

  if (should_create) {
    NativeString path = base;
    // EnsureDirectory makes one level only, so parents come first: "a//b/" creates base/a, then
    // base/a/b. A failure leaves the levels already made in place.
    for (const std::string& piece : SplitString(name, '/')) {
      path += NativeChar('/');
      // A piece that fails to convert adds nothing.
      path += Utf8ToNative(piece);
      if (!EnsureDirectory(path, error)) return std::string();
    }
    return NativeToUtf8(path, error);
  }

  const NativeString converted = Utf8ToNative(name, error);
  if (converted.empty()) return std::string();
  NativeString path = base;
  path += NativeChar('/');
  path += converted;
  return NativeToUtf8(path, error);
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = text.find_first_not_of(delimiter);
  while (start != std::string::npos) {
    // For "a//b/", start 0 and end 1 give "a"; the next search skips both slashes to 3, and after
    // "b" it finds nothing, which ends the loop.
    const size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(delimiter, end);
  }
  return pieces;
}

}  // namespace firebase
