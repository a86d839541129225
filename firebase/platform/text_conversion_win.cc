// Text conversion over MultiByteToWideChar / WideCharToMultiByte (code page
// CP_UTF8, flags 0: malformed input becomes U+FFFD instead of failing).
#include <windows.h>

#include <climits>

#include "firebase/platform/text_conversion.h"

namespace firebase {
namespace {
void SetError(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}
}  // namespace

NativeString Utf8ToNative(const std::string& text, std::string* error) {
  if (text.empty()) return NativeString();
  // The API counts in 32-bit signed lengths; a longer text cannot be handed
  // over whole, and cutting it silently would lose data.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    SetError(error, "Utf8ToNative failed with code " +
                        std::to_string(ERROR_INVALID_PARAMETER));
    return NativeString();
  }
  const int length = static_cast<int>(text.size());
  const int needed =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) {
    SetError(error,
             "Utf8ToNative failed with code " + std::to_string(GetLastError()));
    return NativeString();
  }
  NativeString result(static_cast<size_t>(needed) + 1, L'\0');
  const int written =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &result[0], needed);
  if (written > 0 && written <= needed && result[needed] == L'\0') {
    result.resize(static_cast<size_t>(written));
    return result;
  }
  SetError(error, "Utf8ToNative failed: MultiByteToWideChar returned " +
                      std::to_string(written));
  return NativeString();
}

std::string NativeToUtf8(const NativeChar* text, int32_t length,
                         std::string* error) {
  if (length == 0) return std::string();
  // A negative length would make the API read up to a terminator nobody
  // promised; refuse it like any other invalid argument.
  if (length < 0) {
    SetError(error, "NativeToUtf8 failed with code " +
                        std::to_string(ERROR_INVALID_PARAMETER));
    return std::string();
  }
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0,
                                         nullptr, nullptr);
  if (needed <= 0) {
    SetError(error,
             "NativeToUtf8 failed with code " + std::to_string(GetLastError()));
    return std::string();
  }
  std::string result(static_cast<size_t>(needed) + 1, '\0');
  const int written = WideCharToMultiByte(CP_UTF8, 0, text, length, &result[0],
                                          needed, nullptr, nullptr);
  if (written > 0 && written <= needed && result[needed] == '\0') {
    result.resize(static_cast<size_t>(written));
    return result;
  }
  SetError(error, "NativeToUtf8 failed: WideCharToMultiByte returned " +
                      std::to_string(written));
  return std::string();
}

std::string NativeToUtf8(const NativeString& text, std::string* error) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    SetError(error, "NativeToUtf8 failed with code " +
                        std::to_string(ERROR_INVALID_PARAMETER));
    return std::string();
  }
  return NativeToUtf8(text.data(), static_cast<int32_t>(text.size()), error);
}

}  // namespace firebase
