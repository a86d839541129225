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

TEST(TextConversionTest, MalformedInputBecomesReplacementCharacter) {
  static const struct {
    const char* name;
    std::string utf8;
    NativeString native;
  } kCases[] = {
      {"stray continuation byte", "a\x80z", Native({'a', 0xFFFD, 'z'})},
      {"invalid byte", "a\xFFz", Native({'a', 0xFFFD, 'z'})},
      {"sequence cut by an ASCII byte", "\xE2\x82z", Native({0xFFFD, 'z'})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error = "untouched";
    EXPECT_EQ(Utf8ToNative(c.utf8, &error), c.native);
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
