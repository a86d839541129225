// The bounds of the line a crash leaves on standard error.

#include "runner/crash/client/report_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// True when `text` is well-formed UTF-8 (no cut or overlong sequence, no
// surrogate, nothing past U+10FFFF).
bool IsWellFormedUtf8(const std::string& text) {
  // Each round reads one character: the lead byte tells how many bytes follow and the smallest
  // code point that needs that length.
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code_point = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code_point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code_point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code_point = lead & 0x07, least = 0x10000;
    } else {
      // A continuation byte (80 to BF) without a lead ends up here, as do F8 and above.
      return false;
    }
    // What is left includes the lead byte, so it must exceed `extra`: after a lone C3, 1 <= 1
    // means the sequence is cut.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = code_point << 6 | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the 0x80 that two bytes start at, so it is overlong.
    if (code_point < least || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point < 0xE000)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

TEST(ReportLineTest, NeverWritesPastItsBufferAndKeepsWholeCharacters) {
  // `length` is what the line holds after the ASCII and the wide text, before the tail that each
  // case adds.
  const struct {
    const char* what;
    size_t ascii_before;  // ASCII bytes added first
    std::wstring wide;
    size_t length;  // expected
  } kCases[] = {
      {"fits", 10, L"C:\\x.dmp", 18},
      {"ASCII fills it", 5000, L"", ReportLine::kCapacity - 2},
      {"wide text after a full line", 5000, L"abc", ReportLine::kCapacity - 2},
      {"one byte left, a two-byte character", ReportLine::kCapacity - 3,
       L"\u00e9", ReportLine::kCapacity - 3},
      {"three bytes left, a surrogate pair (4)", ReportLine::kCapacity - 5,
       L"\U0001F600", ReportLine::kCapacity - 5},
      {"four bytes left, a surrogate pair", ReportLine::kCapacity - 6,
       L"\U0001F600", ReportLine::kCapacity - 2},
      {"a long path", 0, std::wstring(6000, L'\u0436'),
       ReportLine::kCapacity - 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ReportLine line;
    const std::string ascii(c.ascii_before, 'a');
    // Of 5000 bytes only the first 4094 are taken, since two of the 4096 are kept for the line's
    // end.
    line.Add(ascii.c_str());
    line.AddWide(c.wide.c_str());
    // ASCII added after a refused wide character still fills the bytes that character left free.
    line.AddHex(0xC0000005);
    line.Add("!");
    EXPECT_LE(line.length(), ReportLine::kCapacity - 2);
    EXPECT_EQ(std::strlen(line.text()), line.length());
    EXPECT_TRUE(IsWellFormedUtf8(line.text()));
    // The tail is 11 bytes, ten of hex and the "!". In the first case 18 + 11 = 29 fits, so the
    // length is known exactly.
    if (c.length + 11 <= ReportLine::kCapacity - 2) {
      EXPECT_EQ(line.length(), c.length + 11);  // "0xC0000005!"
    } else {
      // Here the tail is cut, so the text before it is only a lower bound.
      EXPECT_GE(line.length(), c.length);
    }
  }
}

TEST(ReportLineTest, EncodesUtf16AsUtf8) {
  ReportLine line;
  line.AddWide(L"Z\u00fcrich \u20ac \U0001F600");
  EXPECT_STREQ(line.text(), "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80");
  ReportLine unpaired;
  const wchar_t text[] = {L'a', static_cast<wchar_t>(0xD800), L'b',
                          static_cast<wchar_t>(0xDC00), 0};
  unpaired.AddWide(text);
  EXPECT_STREQ(unpaired.text(),
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD");
  // Adds to the line that already holds the text above, so only its last ten characters are
  // compared.
  line.AddHex(0x2A);
  EXPECT_STREQ(line.text() + std::strlen(line.text()) - 10, "0x0000002A");
}

TEST(ReportLineTest, TheCheckOfWellFormedTextRefusesCutAndWrongSequences) {
  EXPECT_TRUE(IsWellFormedUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // In order: three cut sequences, a stray continuation byte, an overlong slash, the surrogate
  // U+D800, and U+110000.
  for (const char* bad : {"\xC3", "a\xE2\x82", "\xF0\x9F\x98", "\x80",
                          "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsWellFormedUtf8(bad)) << bad;
  }
}

}  // namespace
