/*
 * Checks the plugin codec in both directions against the hand-written bytes of test_bytes.h:
 * objects go through Encode() and are compared with those bytes, and the bytes go through Decode()
 * and are inspected with As(). A plugin object travels as its type byte, 129 for options or 130
 * for a response, followed by a list of its fields in order. Later tests cover lists with too many
 * items, payloads that must decode to null, and type bytes that belong to the standard serializer.
 */
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/core_initialize_response.h"
#include "plugins/firebase_core/test_bytes.h"

namespace firebase_core {
namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using testing::AbcdOptions;
using testing::AbcdResponse;
using testing::Bytes;
using testing::Cat;
using testing::Str;

CoreFirebaseOptions Abcd() { return {"a", "b", "c", "d"}; }

EncodableValue Custom(std::any value) {
  return EncodableValue(CustomEncodableValue(std::move(value)));
}

Bytes Encode(const EncodableValue& value) {
  return *GetCodec().EncodeMessage(value);
}

// Null means the message did not decode, so the tests check the pointer before they read through
// it.
std::unique_ptr<EncodableValue> Decode(const Bytes& bytes) {
  return GetCodec().DecodeMessage(bytes.data(), bytes.size());
}

// Returns null both when the value is not a custom one and when the std::any holds another type,
// because the pointer form of any_cast does not throw. The result points into `value`, which must
// outlive it.
template <typename T>
const T* As(const EncodableValue& value) {
  const auto* custom = std::get_if<CustomEncodableValue>(&value);
  return custom ? std::any_cast<T>(&**custom) : nullptr;
}

TEST(PigeonInternalCodecSerializerTest, OptionsExampleRoundTripsExactly) {
  // Type byte 0x81 (129), list marker 0x0C, 0x0E for 14 items, then four strings of 3 bytes and
  // ten nulls of 1 byte: 3 + 12 + 10 = 25 bytes.
  const Bytes example = {0x81, 0x0C, 0x0E, 0x07, 0x01, 0x61, 0x07, 0x01, 0x62,
                         0x07, 0x01, 0x63, 0x07, 0x01, 0x64, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Encode(Custom(Abcd())), example);

  const auto decoded = Decode(example);
  ASSERT_NE(decoded, nullptr);
  const auto* options = As<CoreFirebaseOptions>(*decoded);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(*options, Abcd());
  EXPECT_EQ(Encode(*decoded), example);
}

TEST(PigeonInternalCodecSerializerTest, EmptyOptionalTextIsAStringNotNull) {
  CoreFirebaseOptions options = Abcd();
  options.set_option_13(std::string());
  Bytes want = AbcdOptions();
  // The final null, 0x00, becomes string marker 0x07 followed by size 0, so the message grows from
  // 25 to 26 bytes while the count of 14 stays right.
  want.back() = 0x07;
  want.push_back(0x00);
  EXPECT_EQ(Encode(Custom(options)), want);

  const auto decoded = Decode(want);
  ASSERT_NE(decoded, nullptr);
  ASSERT_NE(As<CoreFirebaseOptions>(*decoded), nullptr);
  EXPECT_EQ(As<CoreFirebaseOptions>(*decoded)->option_13(),
            std::optional<std::string>(""));
}

TEST(PigeonInternalCodecSerializerTest, ResponseNestsOptionsWithTheirTypeByte) {
  const CoreInitializeResponse response("app", Abcd(), EncodableMap{});
  const Bytes want = AbcdResponse("app");
  EXPECT_EQ(Encode(Custom(response)), want);

  const auto decoded = Decode(want);
  ASSERT_NE(decoded, nullptr);
  const auto* read = As<CoreInitializeResponse>(*decoded);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "app");
  EXPECT_EQ(read->options(), Abcd());
  // 0x00 in the flag's place reads back as an unset optional, while 0x0D 0x00 for the values is an
  // empty map, not an absent one.
  EXPECT_FALSE(read->extra_flag().has_value());
  EXPECT_TRUE(read->extra_values().empty());
}

// The initializeCore reply: plugin types inside plain lists and maps, each
// written with its own type byte.
TEST(PigeonInternalCodecSerializerTest, PluginTypesAtAnyDepth) {
  const EncodableValue apps(EncodableList{EncodableValue(EncodableList{
      Custom(CoreInitializeResponse("a", Abcd(), EncodableMap{})),
      Custom(CoreInitializeResponse("b", Abcd(), EncodableMap{}))})});
  // 0x0C 0x01 opens the outer list with one item, and 0x0C 0x02 the inner list with two.
  const Bytes want =
      Cat({{0x0C, 0x01, 0x0C, 0x02}, AbcdResponse("a"), AbcdResponse("b")});
  EXPECT_EQ(Encode(apps), want);

  const auto decoded = Decode(want);
  ASSERT_NE(decoded, nullptr);
  const auto& outer = std::get<EncodableList>(*decoded);
  const auto& inner = std::get<EncodableList>(outer.at(0));
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(As<CoreInitializeResponse>(inner[1])->name(), "b");

  const EncodableValue in_map(
      EncodableMap{{EncodableValue("k"), Custom(Abcd())}});
  const Bytes map_bytes = Cat({{0x0D, 0x01}, Str("k"), AbcdOptions()});
  EXPECT_EQ(Encode(in_map), map_bytes);
  const auto map_decoded = Decode(map_bytes);
  ASSERT_NE(map_decoded, nullptr);
  EXPECT_NE(As<CoreFirebaseOptions>(
                std::get<EncodableMap>(*map_decoded).at(EncodableValue("k"))),
            nullptr);
}

TEST(PigeonInternalCodecSerializerTest, ResponseWithFlagAndValues) {
  CoreInitializeResponse response(
      "n", Abcd(),
      EncodableMap{{EncodableValue(int32_t{1}), EncodableValue(2.5)}});
  response.set_extra_flag(true);
  const auto decoded = Decode(Encode(Custom(response)));
  ASSERT_NE(decoded, nullptr);
  const auto* read = As<CoreInitializeResponse>(*decoded);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->extra_flag(), std::optional<bool>(true));
  EXPECT_EQ(read->extra_values(), response.extra_values());
}

TEST(PigeonInternalCodecSerializerTest, ItemsBeyondTheLayoutAreIgnored) {
  // 15 options items and 5 response items: the last one is dropped.
  Bytes options = AbcdOptions();
  // Index 2 holds the item count. It rises from 14 to 15 to match the added 0x01 (true), so the
  // list itself is well formed and only the layout is exceeded.
  options[2] = 0x0F;
  options.push_back(0x01);
  const auto read_options = Decode(options);
  ASSERT_NE(read_options, nullptr);
  EXPECT_EQ(*As<CoreFirebaseOptions>(*read_options), Abcd());

  Bytes response = AbcdResponse("n");
  response[2] = 0x05;
  const Bytes extended = Cat({response, Str("extra")});
  const auto read_response = Decode(extended);
  ASSERT_NE(read_response, nullptr);
  EXPECT_EQ(As<CoreInitializeResponse>(*read_response)->name(), "n");
  // Encoding again gives the four-item form, which shows that the fifth item was not kept in the
  // object.
  EXPECT_EQ(Encode(*read_response), AbcdResponse("n"));
}

TEST(PigeonInternalCodecSerializerTest, MalformedPayloadsDoNotDecode) {
  const Bytes options = AbcdOptions();
  // Replaces `count` bytes at `at` with `with`.
  const auto replace = [](Bytes bytes, size_t at, size_t count, Bytes with) {
    // `bytes` is a copy, so the sample stays intact for the other cases. An empty `with` just
    // removes bytes.
    bytes.erase(bytes.begin() + at, bytes.begin() + at + count);
    bytes.insert(bytes.begin() + at, with.begin(), with.end());
    return bytes;
  };
  // Count and content agree at 13 here, so the missing item alone must cause the rejection. The
  // "options truncated" case has the same cut but still announces 14 items.
  Bytes thirteen(options.begin(), options.end() - 1);
  thirteen[2] = 0x0D;
  Bytes response_short = AbcdResponse("n");
  response_short[2] = 0x03;
  response_short.resize(response_short.size() - 2);
  // Unbounded recursion over this would overflow the stack long before the
  // bytes run out.
  const Bytes deep_chain(100000, 0x81);

  // Holds for one-letter names only: 3 bytes of type, list marker and count, plus 3 for the
  // string.
  const size_t kResponseOptionsAt = 6;  // 82 0C 04 07 01 n | 81 ...
  // 6 + 25 = 31 is the flag's null; the map marker follows at 32 and its count at 33.
  const size_t kResponseFlagAt = kResponseOptionsAt + options.size();
  // Offsets used on the options bytes: the required strings start at 3, 6, 9 and 12, and the
  // optional items are single bytes at 15 to 24.
  const struct {
    const char* name;
    Bytes bytes;
  } kCases[] = {
      {"129 alone", {0x81}},
      {"130 alone", {0x82}},
      {"129 then a string", Cat({{0x81}, Str("a")})},
      {"129 then null", {0x81, 0x00}},
      {"130 then a map", {0x82, 0x0D, 0x00}},
      {"options list of 13", thirteen},
      {"options truncated", Bytes(options.begin(), options.end() - 1)},
      {"required item null", replace(options, 3, 3, {0x00})},
      {"required item integer", replace(options, 12, 3, {0x03, 1, 0, 0, 0})},
      {"optional item boolean", replace(options, 24, 1, {0x01})},
      {"optional item list", replace(options, 15, 1, {0x0C, 0x00})},
      {"response list of 3", response_short},
      {"response options as a bare list",
       replace(AbcdResponse("n"), kResponseOptionsAt, 1, {})},
      {"response options as a response", Cat({{0x82, 0x0C, 0x04},
                                              Str("n"),
                                              AbcdResponse("m"),
                                              {0x00, 0x0D, 0x00}})},
      {"response name null",
       Cat({{0x82, 0x0C, 0x04, 0x00}, AbcdOptions(), {0x00, 0x0D, 0x00}})},
      {"response flag integer",
       replace(AbcdResponse("n"), kResponseFlagAt, 1, {0x03, 0, 0, 0, 0})},
      {"response values a list",
       replace(AbcdResponse("n"), kResponseFlagAt + 1, 1, {0x0C})},
      {"a bad payload deep inside a list",
       {0x0C, 0x01, 0x0C, 0x01, 0x81, 0x00}},
      {"an endless chain of 129", deep_chain},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A failure at any depth must make the whole message null, not just the item it occurred in.
    EXPECT_EQ(Decode(c.bytes), nullptr);
  }
}

// Type bytes other than 129 and 130 are left to the standard serializer: the
// plugin codec decodes them exactly as the plain codec does.
TEST(PigeonInternalCodecSerializerTest, OtherTypeBytesBehaveAsStandard) {
  const auto& standard = flutter::StandardMessageCodec::GetInstance();
  ::testing::internal::CaptureStderr();  // unknown types are reported there
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int type = 0; type < 256; ++type) {
    if (type == 129 || type == 130) continue;
    SCOPED_TRACE(type);
    const Bytes bytes = {static_cast<uint8_t>(type), 0x01, 0x61};
    const auto plain = standard.DecodeMessage(bytes.data(), bytes.size());
    const auto plugin = Decode(bytes);
    // Stopping here when only one codec fails keeps the comparison below from dereferencing a null
    // `plugin`.
    ASSERT_EQ(plain == nullptr, plugin == nullptr);
    if (plain) {
      EXPECT_EQ(*plain, *plugin);
    }
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(PigeonInternalCodecSerializerTest, OneSharedCodec) {
  // Compares addresses: both calls must return the same object.
  EXPECT_EQ(&GetCodec(), &GetCodec());
  EXPECT_EQ(&GetCodec().serializer(),
            &PigeonInternalCodecSerializer::GetInstance());
}

}  // namespace
}  // namespace firebase_core
