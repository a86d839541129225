#include "firebase/platform/text_conversion.h"

#include <gtest/gtest.h>

#include <string>

namespace firebase {
namespace {

NativeString Native(std::initializer_list<char16_t> units) {
  NativeString s;
  for (char16_t u : units) s.push_back(static_cast<NativeChar>(u));
  return s;
}

TEST(TextConversionTest, ConvertsBothWays) {
  static const struct {
    const char* name;
    std::string utf8;
    NativeString native;
  } kCases[] = {
      {"ascii", "heartbeats-app",
       Native({'h', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't', 's', '-', 'a', 'p',
               'p'})},
      {"two bytes", "\xC3\xA9", Native({0x00E9})},
      {"three bytes", "\xE2\x82\xAC", Native({0x20AC})},
      {"four bytes to a surrogate pair", "\xF0\x9F\x98\x80",
       Native({0xD83D, 0xDE00})},
      {"embedded NUL", std::string("a\0b", 3), Native({'a', 0, 'b'})},
      {"largest code point", "\xF4\x8F\xBF\xBF", Native({0xDBFF, 0xDFFF})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error = "untouched";
    EXPECT_EQ(Utf8ToNative(c.utf8, &error), c.native);
    EXPECT_EQ(NativeToUtf8(c.native, &error), c.utf8);
    EXPECT_EQ(error, "untouched");
  }
}

// `text` with every run of U+FFFD cut to one.
[[maybe_unused]] NativeString CollapseReplacements(const NativeString& text) {
  NativeString out;
  for (NativeChar c : text) {
    if (c == 0xFFFD && !out.empty() && out.back() == 0xFFFD) continue;
    out.push_back(c);
  }
  return out;
}

// Each maximal ill-formed subsequence (a lead byte with the continuation bytes
// that could still complete it, or any other byte that starts no sequence)
// becomes one U+FFFD; the byte that breaks a sequence starts the next one.
TEST(TextConversionTest, MalformedInputBecomesReplacementCharacter) {
  constexpr char16_t R = 0xFFFD;
  static const struct {
    const char* name;
    std::string utf8;
    NativeString native;
  } kCases[] = {
      {"stray continuation byte", "a\x80z", Native({'a', R, 'z'})},
      {"invalid byte", "a\xFFz", Native({'a', R, 'z'})},
      {"sequence cut by an ASCII byte", "\xE2\x82z", Native({R, 'z'})},
      {"sequence cut by a lead byte", "\xE2\x82\xC3\xA9", Native({R, 0xE9})},
      // Encoded surrogates: ED takes only 80..9F next.
      {"encoded high surrogate D800", "a\xED\xA0\x80z",
       Native({'a', R, R, R, 'z'})},
      {"encoded low surrogate DFFF", "\xED\xBF\xBF", Native({R, R, R})},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80",
       Native({R, R, R, R, R, R})},
      {"last value before the surrogates", "\xED\x9F\xBF", Native({0xD7FF})},
      // Above U+10FFFF: F4 takes only 80..8F next; F5..F7 start nothing.
      {"U+110000", "\xF4\x90\x80\x80z", Native({R, R, R, R, 'z'})},
      {"F5 lead (U+140000)", "\xF5\x80\x80\x80", Native({R, R, R, R})},
      {"F7 lead (U+1FFFFF)", "\xF7\xBF\xBF\xBF", Native({R, R, R, R})},
      // Overlong forms: C0 and C1 start nothing; E0 takes only A0..BF next,
      // F0 only 90..BF.
      {"overlong slash in two bytes", "\xC0\xAF", Native({R, R})},
      {"overlong U+007F in two bytes", "\xC1\xBF", Native({R, R})},
      {"overlong slash in three bytes", "\xE0\x80\xAFz",
       Native({R, R, R, 'z'})},
      {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", Native({R, R, R})},
      {"overlong slash in four bytes", "\xF0\x80\x80\xAF",
       Native({R, R, R, R})},
      {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF",
       Native({R, R, R, R})},
      {"shortest forms at the boundaries",
       "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80",
       Native({0x0080, 0x0800, 0xD800, 0xDC00})},
      // Lead bytes that start no sequence, each followed by ASCII.
      {"C0 lead", "\xC0z", Native({R, 'z'})},
      {"C1 lead", "\xC1z", Native({R, 'z'})},
      {"F5 lead", "\xF5z", Native({R, 'z'})},
      {"F8 lead", "\xF8z", Native({R, 'z'})},
      {"FE lead", "\xFEz", Native({R, 'z'})},
      {"FF lead", "\xFFz", Native({R, 'z'})},
      // A sequence cut off by the end of the text.
      {"two-byte sequence cut off", "a\xC3", Native({'a', R})},
      {"three-byte sequence cut off", "a\xE2\x82", Native({'a', R})},
      {"four-byte sequence cut off after three", "a\xF0\x9F\x98",
       Native({'a', R})},
      {"four-byte sequence cut off after one", "\xF0", Native({R})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error = "untouched";
    const NativeString got = Utf8ToNative(c.utf8, &error);
#if defined(_WIN32)
    // The system converter may replace a lead byte together with the
    // continuation byte that breaks its sequence by one U+FFFD (Wine does), so
    // here only the number of U+FFFD in a row may differ.
    EXPECT_EQ(CollapseReplacements(got), CollapseReplacements(c.native));
#else
    EXPECT_EQ(got, c.native);
#endif
    EXPECT_EQ(error, "untouched");
  }
  // An unpaired surrogate on the way back.
  EXPECT_EQ(NativeToUtf8(Native({'a', 0xD800, 'z'})), "a\xEF\xBF\xBDz");
  EXPECT_EQ(NativeToUtf8(Native({0xDC00})), "\xEF\xBF\xBD");
}

TEST(TextConversionTest, EmptyTextGivesEmptyResultAndNoError) {
  std::string error = "untouched";
  EXPECT_EQ(Utf8ToNative("", &error), NativeString());
  EXPECT_EQ(NativeToUtf8(NativeString(), &error), "");
  EXPECT_EQ(NativeToUtf8(nullptr, 0, &error), "");
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(Utf8ToNative(""), NativeString());  // No error place at all.
}

TEST(TextConversionTest, NegativeLengthIsRejected) {
  const NativeString text = Native({'a', 'b'});
  std::string error;
  EXPECT_EQ(NativeToUtf8(text.c_str(), -1, &error), "");
  EXPECT_EQ(error, "NativeToUtf8 failed with code 87");
  EXPECT_EQ(NativeToUtf8(text.c_str(), -5), "");
}

}  // namespace
}  // namespace firebase
