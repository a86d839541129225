// Text conversion between the app layer's UTF-8 strings and the UTF-16 strings
// of the platform's file and shell interfaces.
//
// NativeString is the UTF-16 string type: std::wstring on Windows (where
// wchar_t is 16 bits wide and the Win32 API takes it directly) and
// std::u16string on POSIX systems (where wchar_t is 32 bits wide), so the same
// code and tests run on both builds.
//
//   std::string error;
//   NativeString path = Utf8ToNative(utf8_path, &error);
//   if (path.empty() && !utf8_path.empty()) { /* error says why */ }
//
// Malformed input is not rejected: every malformed sequence becomes the
// replacement character U+FFFD (encoded surrogates, values above U+10FFFF and
// overlong forms included), one per maximal ill-formed subsequence on POSIX;
// the Windows converter may use one for a lead byte and the continuation byte
// that breaks its sequence (Wine does). On failure the result is empty and,
// when `error` is not null, a message is written there; `error` is never
// touched on success. Nothing is logged. Safe to call from any thread.
#ifndef FIREBASE_PLATFORM_TEXT_CONVERSION_H_
#define FIREBASE_PLATFORM_TEXT_CONVERSION_H_

#include <cstdint>
#include <string>

namespace firebase {

#if defined(_WIN32)
using NativeChar = wchar_t;
#else
using NativeChar = char16_t;
#endif
using NativeString = std::basic_string<NativeChar>;

// UTF-8 to UTF-16. An empty text gives an empty result and no error.
NativeString Utf8ToNative(const std::string& text,
                          std::string* error = nullptr);

// UTF-16 (`length` code units at `text`) to UTF-8. A length of 0 gives an empty
// result and no error.
std::string NativeToUtf8(const NativeChar* text, int32_t length,
                         std::string* error = nullptr);
std::string NativeToUtf8(const NativeString& text,
                         std::string* error = nullptr);

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_TEXT_CONVERSION_H_
