// Text conversion written out by hand, replacing as the Unicode standard
// recommends: each maximal ill-formed UTF-8 subsequence (stray continuation
// bytes, truncated sequences, overlong forms, encoded surrogates, values above
// U+10FFFF) and each unpaired UTF-16 surrogate becomes one U+FFFD.
#include <climits>

#include "firebase/platform/text_conversion.h"

namespace firebase {
namespace {

// The Windows code for an invalid argument, so both builds report alike.
constexpr int kErrorInvalidParameter = 87;
constexpr char32_t kReplacement = 0xFFFD;

void SetError(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

// Decodes one code point from [*p, end) and advances *p past it, or past the
// maximal ill-formed subpart, returning U+FFFD for the latter.
char32_t DecodeUtf8(const unsigned char** p, const unsigned char* end) {
  const unsigned char* s = *p;
  const unsigned char lead = *s++;
  int trail;
  char32_t value;
  // Bounds of the first continuation byte exclude overlongs and surrogates.
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) {
    *p = s;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *p = s;
    return kReplacement;
  }
  for (int i = 0; i < trail; ++i) {
    if (s == end || *s < low || *s > high) {
      *p = s;  // The valid prefix is consumed; the offending byte is not.
      return kReplacement;
    }
    value = (value << 6) | (*s++ & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  *p = s;
  return value;
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

NativeString Utf8ToNative(const std::string& text, std::string* error) {
  if (text.empty()) return NativeString();
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    SetError(error, "Utf8ToNative failed with code " +
                        std::to_string(kErrorInvalidParameter));
    return NativeString();
  }
  NativeString result;
  result.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    const char32_t c = DecodeUtf8(&p, end);
    if (c < 0x10000) {
      result.push_back(static_cast<NativeChar>(c));
    } else {
      result.push_back(static_cast<NativeChar>(0xD800 + ((c - 0x10000) >> 10)));
      result.push_back(
          static_cast<NativeChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return result;
}

std::string NativeToUtf8(const NativeChar* text, int32_t length,
                         std::string* error) {
  if (length == 0) return std::string();
  if (length < 0 || text == nullptr) {
    SetError(error, "NativeToUtf8 failed with code " +
                        std::to_string(kErrorInvalidParameter));
    return std::string();
  }
  std::string result;
  result.reserve(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // Unpaired surrogate.
    }
    AppendUtf8(c, &result);
  }
  return result;
}

std::string NativeToUtf8(const NativeString& text, std::string* error) {
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    SetError(error, "NativeToUtf8 failed with code " +
                        std::to_string(kErrorInvalidParameter));
    return std::string();
  }
  return NativeToUtf8(text.data(), static_cast<int32_t>(text.size()), error);
}

}  // namespace firebase
