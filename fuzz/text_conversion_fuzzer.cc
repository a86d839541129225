// Feeds arbitrary bytes to both text conversions and checks their output
// directly:
// - UTF-8 to UTF-16 never yields an unpaired surrogate; text that a small
//   validator here accepts as UTF-8 comes back unchanged, and text it rejects
//   shows at least one U+FFFD;
// - UTF-16 to UTF-8 always yields text the validator accepts; UTF-16 without
//   unpaired surrogates comes back unchanged;
// - valid UTF-8 built from the input's bytes as code points round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firebase/platform/text_conversion.h"

namespace {

using firebase::NativeChar;
using firebase::NativeString;
using firebase::NativeToUtf8;
using firebase::Utf8ToNative;

// The well-formed UTF-8 byte sequences, by lead byte: the sequence length and
// the range of the byte after the lead; any further bytes are 80..BF.
struct SequenceForm {
  uint8_t lead_low, lead_high;
  size_t length;
  uint8_t second_low, second_high;
};
constexpr SequenceForm kForms[] = {
    {0x00, 0x7F, 1, 0x00, 0x00}, {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x80, 0x8F},
};

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const SequenceForm* form = nullptr;
    for (const SequenceForm& each : kForms) {
      if (p[i] >= each.lead_low && p[i] <= each.lead_high) form = &each;
    }
    if (form == nullptr || size - i < form->length) return false;
    if (form->length > 1 &&
        (p[i + 1] < form->second_low || p[i + 1] > form->second_high)) {
      return false;
    }
    for (size_t k = 2; k < form->length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += form->length;
  }
  return true;
}

bool HasUnpairedSurrogate(const NativeString& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;  // No high one before.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == text.size()) return true;
      const char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return true;
      ++i;
    }
  }
  return false;
}

// Appends code point `c` (not a surrogate, at most U+10FFFF) in UTF-8.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void CheckUtf8(const std::string& utf8) {
  const NativeString native = Utf8ToNative(utf8);
  if (HasUnpairedSurrogate(native)) std::abort();
  const std::string back = NativeToUtf8(native);
  if (!IsValidUtf8(back)) std::abort();
  if (IsValidUtf8(utf8)) {
    if (back != utf8) std::abort();
  } else if (native.find(static_cast<NativeChar>(0xFFFD)) ==
             NativeString::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes as UTF-8.
  CheckUtf8(std::string(reinterpret_cast<const char*>(data), size));

  // Byte triples as code points, skipping surrogates: always valid UTF-8.
  std::string valid;
  for (size_t i = 0; i + 2 < size; i += 3) {
    const char32_t c =
        (data[i] | (data[i + 1] << 8) | (char32_t{data[i + 2]} << 16)) %
        0x110000;
    if (c < 0xD800 || c > 0xDFFF) AppendUtf8(c, &valid);
  }
  if (!IsValidUtf8(valid)) std::abort();  // The validator itself.
  CheckUtf8(valid);

  // Byte pairs as UTF-16 code units.
  NativeString units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<NativeChar>(data[i] | (data[i + 1] << 8)));
  }
  const std::string from_units = NativeToUtf8(units);
  if (!IsValidUtf8(from_units)) std::abort();
  if (!HasUnpairedSurrogate(units) && Utf8ToNative(from_units) != units) {
    std::abort();
  }
  return 0;
}
