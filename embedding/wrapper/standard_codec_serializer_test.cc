/*
 * Pins the standard message format byte by byte and checks that decoding reverses encoding. Most
 * tests write messages as hex text and pass them through the shared StandardMessageCodec, which
 * drives the serializer. A null pointer from the codec means that a message was rejected, while a
 * pointer to a null value is a successful result, and the tests rely on that difference. Further
 * tests cover the order of values, limits on size and depth, an extension with its own type byte,
 * and the sharing of codecs between threads.
 */
#include "flutter/standard_codec_serializer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flutter/standard_message_codec.h"

namespace flutter {
namespace {

using Bytes = std::vector<uint8_t>;

// "0C 02 07" -> {0x0C, 0x02, 0x07}.
Bytes Hex(const std::string& text) {
  // Spaces are optional between pairs, so "0D02" gives the same bytes as "0D 02". The digits of
  // one pair must stay together.
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size() + 1; ++i) {
    if (text[i] == ' ') continue;
    bytes.push_back(
        static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    // Skips the second digit of the pair; the loop's own step then moves past it. For "0C 02" the
    // index goes 0, 2 (the space), 3.
    ++i;
  }
  return bytes;
}

// Takes `a` by value, so the caller's bytes stay as they are.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const StandardMessageCodec& Codec() {
  return StandardMessageCodec::GetInstance();
}

// Returns a copy of the bytes, since the buffer itself dies with the temporary pointer at the end
// of the statement.
Bytes Encode(const EncodableValue& value) {
  return *Codec().EncodeMessage(value);
}

// Encodes `value`, checks the bytes, decodes them and checks the value.
void ExpectRoundTrip(const EncodableValue& value, const Bytes& want) {
  // Decoding starts from the expected bytes and not from the encoder's output, so an error made
  // alike in both directions cannot cancel itself out.
  EXPECT_EQ(Encode(value), want);
  std::unique_ptr<EncodableValue> decoded = Codec().DecodeMessage(want);
  // Has to be an ASSERT: the next line dereferences the pointer.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, value);
}

TEST(StandardCodecSerializerTest, EncodesEveryTypeByteExactly) {
  static const struct {
    const char* name;
    EncodableValue value;
    const char* hex;
  } kCases[] = {
      {"null", EncodableValue(), "00"},
      {"true", EncodableValue(true), "01"},
      {"false", EncodableValue(false), "02"},
      {"int32", EncodableValue(int32_t{-2}), "03 FE FF FF FF"},
      {"int64", EncodableValue(int64_t{0x0102030405060708}),
       "04 08 07 06 05 04 03 02 01"},
      // The padding counts from the start of the message: 1 type byte + 7.
      {"double", EncodableValue(1.0),
       "06 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"},
      {"string", EncodableValue("ab"), "07 02 61 62"},
      {"empty string", EncodableValue(""), "07 00"},
      {"uint8 list", EncodableValue(Bytes{1, 2}), "08 02 01 02"},
      {"int32 list", EncodableValue(std::vector<int32_t>{1}),
       "09 01 00 00 01 00 00 00"},
      {"int64 list", EncodableValue(std::vector<int64_t>{1}),
       "0A 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
      {"float64 list", EncodableValue(std::vector<double>{1.0}),
       "0B 01 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"},
      {"float32 list", EncodableValue(std::vector<float>{1.0f}),
       "0E 01 00 00 00 00 80 3F"},
      {"empty int32 list still aligned", EncodableValue(std::vector<int32_t>{}),
       "09 00 00 00"},
      {"list",
       EncodableValue(EncodableList{EncodableValue(1), EncodableValue()}),
       "0C 02 03 01 00 00 00 00"},
      {"map",
       EncodableValue(
           EncodableMap{{EncodableValue("k"), EncodableValue(true)}}),
       "0D 01 07 01 6B 01"},
      // A double after an odd number of bytes (0C 02 07 01 61 06 = 6 bytes):
      // two bytes of padding bring it to offset 8 of the message.
      {"double after odd bytes",
       EncodableValue(EncodableList{EncodableValue("a"), EncodableValue(2.0)}),
       "0C 02 07 01 61 06 00 00 00 00 00 00 00 00 00 40"},
      {"double already aligned",
       EncodableValue(
           EncodableList{EncodableValue(int32_t{7}), EncodableValue(-0.0)}),
       "0C 02 03 07 00 00 00 06 00 00 00 00 00 00 00 80"},
  };
  // Since -0.0 == 0.0, comparing values cannot tell the two apart. The sign in the last case is
  // checked by its bytes alone, where the final byte is 80.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectRoundTrip(c.value, Hex(c.hex));
  }
}

// The sizes lie on both sides of each change of form: 253 is the last to fit in one byte, 254 the
// first to need the 16-bit escape, 65535 the last to fit it, and 65536 the first with 32 bits.
TEST(StandardCodecSerializerTest, SizesRoundTripAtTheEscapeBoundaries) {
  static const struct {
    size_t size;
    const char* header;  // type byte and size bytes of a string
  } kCases[] = {
      {0, "07 00"},
      {253, "07 FD"},
      {254, "07 FE FE 00"},
      {65535, "07 FE FF FF"},
      {65536, "07 FF 00 00 01 00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'x');
    ExpectRoundTrip(EncodableValue(text),
                    Concat(Hex(c.header), Bytes(c.size, 'x')));

    // Item counts of lists use the same escapes.
    const EncodableList list(c.size, EncodableValue(true));
    // Only the type byte differs between a string header and a list header, so the size bytes are
    // reused. Each item is `true`, which encodes as the single byte 01, so the body is as long as
    // the count.
    Bytes list_bytes = Hex(c.header);
    list_bytes[0] = 0x0C;
    ExpectRoundTrip(EncodableValue(list),
                    Concat(list_bytes, Bytes(c.size, 0x01)));
  }
}

TEST(StandardCodecSerializerTest, NestedValuesRoundTrip) {
  EncodableMap inner{
      {EncodableValue(int64_t{-5}),
       EncodableValue(std::vector<double>{0.5, -1})},
      {EncodableValue("f"), EncodableValue(std::vector<float>{2.5f})}};
  // Mixes containers, typed lists and empty values at several depths. The last string is given its
  // length of 4, because without it the text would end at the zero byte in the middle.
  EncodableValue value(EncodableList{
      EncodableValue(std::move(inner)), EncodableValue(Bytes{}),
      EncodableValue(EncodableList{EncodableValue(EncodableList{})}),
      EncodableValue(std::string("\xC3\xA9\0z", 4))});
  const Bytes bytes = Encode(value);
  std::unique_ptr<EncodableValue> decoded = Codec().DecodeMessage(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, value);
}

// No bytes at all stand for a null value, so this must succeed, and even a null data pointer is
// accepted when the size is 0.
TEST(StandardCodecSerializerTest, EmptyMessageIsNull) {
  std::unique_ptr<EncodableValue> decoded = Codec().DecodeMessage(nullptr, 0);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->IsNull());
}

// Wraps a null in `lists` one-item lists: Nested(2) is 0C 01 0C 01 00. The null is a level of its
// own, so the result is `lists` + 1 levels deep.
Bytes Nested(size_t lists) {
  Bytes bytes;
  for (size_t i = 0; i < lists; ++i) {
    bytes.push_back(0x0C);
    bytes.push_back(0x01);
  }
  bytes.push_back(0x00);
  return bytes;
}

// A map whose two keys are the same value nested deep: placing the second key
// compares it with the first all the way down. Compared both ways at every
// level, that took 2^depth steps and never ended; once per level, it is
// quick, and the map keeps one entry.
TEST(StandardCodecSerializerTest, DeeplyNestedEqualKeysDecodeInLinearTime) {
  // Two less than the limit, as the outer map takes one level and the null inside the key another.
  // That makes the keys as deep as a map key can be.
  const size_t kDepth = StandardCodecSerializer::kMaxNestingDepth - 2;
  const Bytes key = Nested(kDepth);
  // A map of two entries: 0D 02, then key, null, the same key, null.
  const Bytes message = Concat(
      Concat(Concat(Hex("0D02"), key), Concat(Hex("00"), key)), Hex("00"));
  std::unique_ptr<EncodableValue> decoded = Codec().DecodeMessage(message);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<EncodableMap>(*decoded).size(), 1u);
}

// The one-pass order is the variant's: by alternative, then by value.
TEST(EncodableValueTest, OrdersAsTheVariantDoes) {
  using Variant = EncodableValue::super;
  // Includes 7 as both int32 and int64, where the alternative decides before the value does, a
  // NaN, which is neither less nor greater than any double, and containers that share a beginning
  // or differ in length.
  const std::vector<EncodableValue> values = {
      EncodableValue(),
      EncodableValue(false),
      EncodableValue(true),
      EncodableValue(int32_t{-1}),
      EncodableValue(int32_t{7}),
      EncodableValue(int64_t{7}),
      EncodableValue(1.5),
      EncodableValue(std::numeric_limits<double>::quiet_NaN()),
      EncodableValue("a"),
      EncodableValue("ab"),
      EncodableValue(std::vector<uint8_t>{1, 2}),
      EncodableValue(std::vector<double>{1.0}),
      EncodableValue(EncodableList{}),
      EncodableValue(EncodableList{EncodableValue(1), EncodableValue("x")}),
      EncodableValue(EncodableList{EncodableValue(1), EncodableValue("y")}),
      EncodableValue(EncodableList{EncodableValue(2)}),
      EncodableValue(EncodableMap{{EncodableValue(1), EncodableValue(2)}}),
      EncodableValue(EncodableMap{{EncodableValue(1), EncodableValue(3)}}),
      EncodableValue(EncodableMap{{EncodableValue(0), EncodableValue(9)},
                                  {EncodableValue(1), EncodableValue(2)}}),
      EncodableValue(std::vector<float>{2.0f}),
  };
  // Every pair is compared in both directions, and every value with itself.
  for (const EncodableValue& a : values) {
    for (const EncodableValue& b : values) {
      // The casts select the comparison of the std::variant base at the top level, which serves as
      // the reference for EncodableValue's own operator.
      EXPECT_EQ(a < b,
                static_cast<const Variant&>(a) < static_cast<const Variant&>(b))
          << a.index() << " " << b.index();
    }
  }
}

TEST(StandardCodecSerializerTest, MalformedMessagesFailCleanly) {
  // As a count of lists this is one level too many, because the null inside them is a level too.
  // One list less is accepted, as the last check shows.
  const size_t kDepth = StandardCodecSerializer::kMaxNestingDepth;
  // The oversized cases claim more than the message holds. The int32 list, for example, announces
  // 0x3FFFFFFF elements with 4 bytes left after the padding, room for one, so it must fail before
  // any memory is set aside for it.
  static const struct {
    const char* name;
    Bytes bytes;
  } kCases[] = {
      {"truncated int32", Hex("03 01 02 03")},
      {"truncated int64", Hex("04 01 02 03 04 05 06 07")},
      {"double without padding", Hex("06 00 00")},
      {"double cut short", Hex("06 00 00 00 00 00 00 00 00 00 F0")},
      {"truncated string", Hex("07 03 61 62")},
      {"size escape cut short", Hex("07 FE 01")},
      {"32-bit size escape cut short", Hex("07 FF 00 00 01")},
      {"oversized string", Hex("07 FF FF FF FF FF 61 62")},
      {"oversized uint8 list", Hex("08 FE 00 01 01")},
      {"oversized int32 list", Hex("09 FF FF FF FF 3F 00 00 01 00 00 00")},
      {"oversized int64 list", Hex("0A FF FF FF FF 1F 00 00 00 00 00 00")},
      {"oversized float64 list",
       Hex("0B 02 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F")},
      {"oversized float32 list", Hex("0E 02 00 00 00 00 80 3F")},
      {"oversized list", Hex("0C FF FF FF FF FF 00 00")},
      {"oversized map", Hex("0D FF FF FF FF FF 00 00 00")},
      {"list missing an item", Hex("0C 02 00")},
      {"map missing a value", Hex("0D 01 07 01 6B")},
      {"item cut short inside a list", Hex("0C 02 00 03 01")},
      {"large integer (type 5)", Hex("05 02 31 30")},
      {"unknown type 15", Hex("0F")},
      {"unknown type inside a list", Hex("0C 02 80 00")},
      {"trailing bytes", Hex("00 00")},
      {"null pointer with a size", Bytes{}},
      {"nesting too deep", Nested(kDepth)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case without bytes is used for a null pointer that comes with a size of 4. With a size
    // of 0 it would be a valid null message.
    const uint8_t* data = c.bytes.empty() ? nullptr : c.bytes.data();
    const size_t size = c.bytes.empty() ? 4 : c.bytes.size();
    EXPECT_FALSE(Codec().DecodeMessage(data, size));
  }
  // The deepest nesting accepted (the leaf is a level too).
  EXPECT_TRUE(Codec().DecodeMessage(Nested(kDepth - 1)));
}

TEST(StandardCodecSerializerTest, UnknownTypeIsReportedOnStandardError) {
  ::testing::internal::CaptureStderr();
  // C8 is 200. The expected text has the number in decimal, so the type byte must be printed as an
  // integer and not as a character.
  EXPECT_FALSE(Codec().DecodeMessage(Hex("0C 01 C8")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unknown type in StandardCodecSerializer::ReadValueOfType: 200\n");
}

TEST(StandardCodecSerializerTest, UnhandledCustomValueIsWrittenAsNull) {
  ::testing::internal::CaptureStderr();
  // The custom value is followed by `true` to show that the null written in its place keeps the
  // list's count of 2 correct and the next item readable.
  const Bytes bytes = Encode(EncodableValue(
      EncodableList{EncodableValue(CustomEncodableValue(std::string("x"))),
                    EncodableValue(true)}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bytes, Hex("0C 02 00 01"));
  EXPECT_EQ(err,
            "Unhandled custom type in StandardCodecSerializer::WriteValue. "
            "Custom types require codec extensions.\n");
}

// An extension writing `Point` as type 128 followed by a list of two int32s,
// rejecting any other payload.
struct Point {
  int32_t x, y;
};

// Handles one type of its own and passes everything else to the base class. Since the base class
// calls WriteValue and ReadValue for items, and ReadValue calls ReadValueOfType, the overrides are
// also reached from inside lists and maps.
class PointSerializer : public StandardCodecSerializer {
 public:
  void WriteValue(const EncodableValue& value,
                  ByteStreamWriter* stream) const override {
    if (const auto* custom = std::get_if<CustomEncodableValue>(&value)) {
      // The first `*` gives the custom value and the second the std::any in it. The pointer form
      // of any_cast returns null for another type instead of throwing, so other custom values fall
      // through to the base class.
      if (const auto* point = std::any_cast<Point>(&**custom)) {
        // The standard types end at 14, so 128 does not collide with any of them.
        stream->WriteByte(128);
        // Calls this override again, now with a list, which goes straight on to the base class.
        // The payload therefore has a type byte and a size of its own.
        WriteValue(EncodableValue(EncodableList{EncodableValue(point->x),
                                                EncodableValue(point->y)}),
                   stream);
        return;
      }
    }
    StandardCodecSerializer::WriteValue(value, stream);
  }

  EncodableValue ReadValueOfType(uint8_t type,
                                 ByteStreamReader* stream) const override {
    if (type != 128)
      return StandardCodecSerializer::ReadValueOfType(type, stream);
    // Reads a whole value with its type byte, which adds a nesting level. If that fails the
    // payload is null, and the check below rejects it along with wrong types.
    EncodableValue payload = ReadValue(stream);
    const auto* list = std::get_if<EncodableList>(&payload);
    // The order matters: the size is known to be 2 before the items are looked at.
    if (list == nullptr || list->size() != 2 ||
        !std::holds_alternative<int32_t>((*list)[0]) ||
        !std::holds_alternative<int32_t>((*list)[1])) {
      // Returning null is not enough, as null is a valid value. Only a failed stream makes the
      // codec reject the message.
      stream->Fail();
      return EncodableValue();
    }
    return EncodableValue(CustomEncodableValue(
        Point{std::get<int32_t>((*list)[0]), std::get<int32_t>((*list)[1])}));
  }
};

TEST(StandardCodecSerializerTest, ExtensionTypesWorkAtAnyDepthAndCanReject) {
  // Static because the codec table keeps the serializer's address for the rest of the process, so
  // the object must not go away when the test ends.
  static const PointSerializer serializer;
  const StandardMessageCodec& codec =
      StandardMessageCodec::GetInstance(&serializer);

  EncodableMap map{
      {EncodableValue("p"), EncodableValue(CustomEncodableValue(Point{1, 2}))}};
  const Bytes bytes =
      *codec.EncodeMessage(EncodableValue(EncodableList{EncodableValue(map)}));
  // Reads as a list of one, a map of one, the key "p", then 80 and the list 0C 02 with the int32s
  // 1 and 2. The int32s need no padding wherever they fall.
  EXPECT_EQ(bytes,
            Hex("0C 01 0D 01 07 01 70 80 0C 02 03 01 00 00 00 03 02 00 00 00"));

  std::unique_ptr<EncodableValue> decoded = codec.DecodeMessage(bytes);
  ASSERT_TRUE(decoded);
  const auto& inner =
      std::get<EncodableMap>(std::get<EncodableList>(*decoded)[0]);
  const auto& custom =
      std::get<CustomEncodableValue>(inner.at(EncodableValue("p")));
  EXPECT_EQ(std::any_cast<Point>(*custom).y, 2);

  // The extension's rejection makes the whole message undecodable.
  EXPECT_FALSE(codec.DecodeMessage(Hex("0C 02 00 80 0C 01 03 01 00 00 00")));
  // The payload is an empty string, well formed in itself but not a list, so it is the extension
  // that rejects it.
  EXPECT_FALSE(codec.DecodeMessage(Hex("80 07 00")));
  // Extension values count towards the nesting limit like lists.
  Bytes deep;
  // Each 80 is the payload of the one before it, so every byte opens one more level, and the last
  // would need a payload beyond the limit.
  for (size_t i = 0; i < StandardCodecSerializer::kMaxNestingDepth; ++i) {
    deep.push_back(0x80);
  }
  EXPECT_FALSE(codec.DecodeMessage(deep));
}

TEST(StandardMessageCodecTest, OneSharedCodecPerSerializer) {
  // A serializer that no other test uses, so its codec does not exist yet and the threads below
  // compete to create it.
  static const PointSerializer other;
  std::set<const StandardMessageCodec*> seen;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const StandardMessageCodec* codec =
          &StandardMessageCodec::GetInstance(&other);
      // Protects only the set. It is taken after GetInstance has returned, so that it does not put
      // the calls under test in a row.
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(codec);
    });
  }
  // All threads must be done before the set is read without the lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(&(*seen.begin())->serializer(), &other);

  // Passing no serializer and passing the standard one explicitly must lead to the same table
  // entry, not to two equal codecs.
  EXPECT_EQ(&StandardMessageCodec::GetInstance(),
            &StandardMessageCodec::GetInstance(
                &StandardCodecSerializer::GetInstance()));
  EXPECT_NE(&StandardMessageCodec::GetInstance(), *seen.begin());
}

}  // namespace
}  // namespace flutter
