// Decoding never takes memory out of proportion to the message.
//
// This binary counts the heap (counting_heap.h) and decodes hostile and dense
// messages of 4 KiB and 1 MiB with the standard codec and the plugin codec. The
// peak heap of one decode must stay within kBytesPerMessageByte times the
// message plus a small constant.
//
// Why 64: the densest legitimate message is a list of nulls, one byte per
// value, and each value is an EncodableValue of 56 bytes, so any decoder that
// builds EncodableValues needs 56 bytes per message byte for it. The other
// dense shapes measure below that (a map of distinct keys about 27, lists of
// the plugin types about 28, since their fields are strings of at least two
// bytes each). 64 leaves a little room above 56 for the containers' own
// bookkeeping and nothing for reservations that the bytes cannot fill, which
// used to cost over 12,000 bytes per message byte here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "flutter/encodable_value.h"
#include "flutter/standard_message_codec.h"
#include "plugins/firebase_core/testing/counting_heap.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBytesPerMessageByte = 64;
constexpr size_t kConstant = 4096;

// Appends `tail` byte by byte.
void Append(Bytes* bytes, std::initializer_list<uint8_t> tail) {
  for (const uint8_t byte : tail) bytes->push_back(byte);
}

// Appends a size in the codec's 1/3/5-byte form.
void AppendSize(Bytes* bytes, size_t size) {
  if (size < 254) {
    bytes->push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    Append(bytes,
           {254, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)});
  } else {
    Append(
        bytes,
        {255, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
         static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)});
  }
}

// The smallest valid options payload: 129, a list of 14, four empty strings
// and ten nulls (21 bytes).
Bytes MinimalOptions() {
  Bytes bytes = {129, 12, 14};
  for (int i = 0; i < 4; ++i) Append(&bytes, {7, 0});
  bytes.insert(bytes.end(), 10, 0);
  return bytes;
}

// The smallest valid response payload: 130, a list of 4: an empty name, the
// options above, null and an empty map (29 bytes).
Bytes MinimalResponse() {
  Bytes bytes = {130, 12, 4, 7, 0};
  const Bytes options = MinimalOptions();
  bytes.insert(bytes.end(), options.begin(), options.end());
  Append(&bytes, {0, 13, 0});
  return bytes;
}

// Collections that each claim as many items as there are bytes left after
// their header, nested `levels` deep, then nulls up to `size`: the shape that
// used to reserve a full list of values at every open level.
Bytes ClaimingNest(size_t size, uint8_t type, size_t divisor, size_t levels,
                   const Bytes& prefix = {}) {
  Bytes bytes;
  for (size_t i = 0; i < levels; ++i) {
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
    bytes.push_back(type);
    AppendSize(&bytes, (size - bytes.size() - 5) / divisor);
  }
  bytes.resize(size, 0);
  return bytes;
}

// A list of `item`s filling `size` bytes (the list header included).
Bytes ListOf(size_t size, const Bytes& item) {
  Bytes bytes = {12};
  const size_t count = (size - 6) / item.size();
  AppendSize(&bytes, count);
  for (size_t i = 0; i < count; ++i) {
    bytes.insert(bytes.end(), item.begin(), item.end());
  }
  return bytes;
}

// A map of `size` bytes with distinct one-character string keys (255 of them)
// and then int32 keys, each to null: the densest map that keeps every entry.
Bytes DenseMap(size_t size) {
  Bytes entries;
  size_t count = 0;
  for (int c = 0; c < 256 && entries.size() + 4 < size - 6; ++c, ++count) {
    Append(&entries, {7, 1, static_cast<uint8_t>(c), 0});
  }
  for (uint32_t k = 0; entries.size() + 6 < size - 6; ++k, ++count) {
    Append(&entries, {3, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                      static_cast<uint8_t>(k >> 16), 0, 0});
  }
  Bytes bytes = {13};
  AppendSize(&bytes, count);
  bytes.insert(bytes.end(), entries.begin(), entries.end());
  return bytes;
}

// A typed list (float64) that claims every byte left, inside lists that claim
// every byte left too.
Bytes ClaimingTypedListInLists(size_t size) {
  Bytes bytes;
  for (int i = 0; i < 200; ++i) {
    bytes.push_back(12);
    AppendSize(&bytes, size - bytes.size() - 5);
  }
  bytes.push_back(11);
  AppendSize(&bytes, (size - bytes.size() - 5 - 8) / 8);
  bytes.resize(size, 0);
  return bytes;
}

struct Shape {
  const char* name;
  std::function<Bytes(size_t size)> build;
};

const Shape kShapes[] = {
    {"lists claiming every byte left",
     [](size_t size) { return ClaimingNest(size, 12, 1, 256); }},
    {"maps claiming every byte left",
     [](size_t size) { return ClaimingNest(size, 13, 2, 256); }},
    {"float64 list inside claiming lists", ClaimingTypedListInLists},
    {"options type inside claiming lists",
     [](size_t size) { return ClaimingNest(size, 12, 1, 120, {129}); }},
    {"response type inside claiming lists",
     [](size_t size) { return ClaimingNest(size, 12, 1, 120, {130}); }},
    {"list of nulls", [](size_t size) { return ListOf(size, {0}); }},
    {"list of empty lists",
     [](size_t size) {
       return ListOf(size, {12, 0});
     }},
    {"list of one-item int32 lists",
     [](size_t size) {
       return ListOf(size, {9, 1, 0, 0, 1, 0, 0, 0});
     }},
    {"list of lists of nulls",
     [](size_t size) {
       return ListOf(size, {12, 6, 0, 0, 0, 0, 0, 0});
     }},
    {"map with distinct keys", DenseMap},
    {"list of options",
     [](size_t size) { return ListOf(size, MinimalOptions()); }},
    {"list of responses",
     [](size_t size) { return ListOf(size, MinimalResponse()); }},
};

// The peak heap of decoding `bytes` (the decoded value included) above what
// was in use before.
size_t PeakOfDecode(const flutter::StandardMessageCodec& codec,
                    const Bytes& bytes) {
  const size_t before = velko_test::HeapInUse();
  velko_test::ResetHeapPeak();
  {
    std::unique_ptr<flutter::EncodableValue> value =
        codec.DecodeMessage(bytes.data(), bytes.size());
  }
  return velko_test::HeapPeak() - before;
}

TEST(DecodeMemoryTest, PeakHeapStaysProportionalToTheMessage) {
  const flutter::StandardMessageCodec* const codecs[] = {
      &flutter::StandardMessageCodec::GetInstance(),
      &firebase_core::GetCodec(),
  };
  for (const size_t size : {size_t{4096}, size_t{1} << 20}) {
    for (const Shape& shape : kShapes) {
      const Bytes bytes = shape.build(size);
      for (const auto* codec : codecs) {
        const size_t peak = PeakOfDecode(*codec, bytes);
        EXPECT_LE(peak, kBytesPerMessageByte * bytes.size() + kConstant)
            << shape.name << ", " << bytes.size()
            << " bytes: " << peak / bytes.size() << " bytes per message byte";
      }
    }
  }
}

TEST(DecodeMemoryTest, DenseShapesStillDecode) {
  // The bound must not come from rejecting what is legal.
  const auto& codec = firebase_core::GetCodec();
  for (const Shape& shape : kShapes) {
    const std::string name = shape.name;
    if (name.find("claiming") != std::string::npos) continue;
    const Bytes bytes = shape.build(4096);
    EXPECT_NE(codec.DecodeMessage(bytes), nullptr) << name;
  }
}

}  // namespace
