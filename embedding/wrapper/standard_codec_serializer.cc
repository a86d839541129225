/*
 * Converts EncodableValue trees to and from the standard binary message format, in which a value
 * is a type byte followed by its payload. Reading goes from ReadValue, which takes the type byte
 * and guards the nesting depth, to ReadValueOfType, which calls ReadValue again for the items of
 * lists and maps. Writing recurses through WriteValue in the same way. Both pairs are virtual
 * calls where an extension overrides them, so added types also work inside containers. Read errors
 * are kept in the stream, not thrown, and code that reads on must check for them.
 */
#include "flutter/standard_codec_serializer.h"

#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace flutter {

namespace {

// Type bytes of the standard format.
enum Type : uint8_t {
  // These numbers are the wire format, so existing ones must not change. They differ from the
  // variant indexes that WriteValue switches on: a list is type 12 but index 10, a float list type
  // 14 but index 13.
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,  // not supported, see the header
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Sizes from 254 up are escaped: 254 + uint16, 255 + uint32.
constexpr uint8_t kSize16 = 254;
constexpr uint8_t kSize32 = 255;

// Reads a typed list: size, padding to `alignment`, then the elements. The
// size is checked against the bytes left before anything is allocated.
template <typename T>
EncodableValue ReadTypedList(size_t count, size_t alignment,
                             ByteStreamReader* stream) {
  // The padding comes after the size and is skipped first, so that it is not counted among the
  // bytes left for elements.
  if (!stream->ReadAlignment(alignment)) return EncodableValue();
  // Dividing avoids the overflow that count * sizeof(T) could have. With 12 bytes left and 4-byte
  // elements the limit is 3, so a count of 4 fails here.
  if (count > stream->remaining() / sizeof(T)) {
    stream->Fail();
    return EncodableValue();
  }
  const uint8_t* bytes = stream->Take(count * sizeof(T));
  if (bytes == nullptr) return EncodableValue();
  std::vector<T> list(count);
  // Copied as raw bytes because the padding aligns to the start of the message, which says nothing
  // of the address in memory. An empty vector's data() may be null, which memcpy must not get even
  // for zero bytes.
  if (count > 0) std::memcpy(list.data(), bytes, count * sizeof(T));
  return EncodableValue(std::move(list));
}

template <typename T>
void WriteTypedList(const std::vector<T>& list, size_t alignment,
                    ByteStreamWriter* stream) {
  // Padding is written for an empty list too, since ReadTypedList skips it before it looks at the
  // count. An empty int32 list at the start of a message is 09 00 and two bytes of padding.
  stream->WriteAlignment(alignment);
  stream->WriteBytes(reinterpret_cast<const uint8_t*>(list.data()),
                     list.size() * sizeof(T));
}

}  // namespace

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  // Never destroyed: codecs and channels may still use it during exit.
  static const StandardCodecSerializer* const instance =
      new StandardCodecSerializer();
  return *instance;
}

// Reads one complete value, type byte included. All nested values come through here as well, so
// the depth limit and the handling of failures apply at every level.
EncodableValue StandardCodecSerializer::ReadValue(
    ByteStreamReader* stream) const {
  // Bounds the recursion, and with it the stack a message can use up. Past the limit nothing is
  // read, and LeaveNested is called only to match a successful entry.
  const bool entered = stream->EnterNested(kMaxNestingDepth);
  if (entered) stream->StartValue();
  uint8_t type = 0;
  // One value returned on every path, so that it is built in the caller's
  // place and never moved.
  EncodableValue value = entered && stream->ReadByte(&type)
                             ? ReadValueOfType(type, stream)
                             : EncodableValue();
  if (entered) stream->LeaveNested();
  // A failure anywhere below makes the whole value null, so callers never see
  // a half-read value.
  if (stream->failed()) value = EncodableValue();
  return value;
}

// Reads the payload of a value whose type byte is already consumed. After a failed read it may
// return a placeholder such as 0; ReadValue replaces that with null, so other callers have to
// check the stream themselves.
EncodableValue StandardCodecSerializer::ReadValueOfType(
    uint8_t type, ByteStreamReader* stream) const {
  switch (type) {
    case kNull:
      return EncodableValue();
    case kTrue:
      return EncodableValue(true);
    case kFalse:
      return EncodableValue(false);
    case kInt32: {
      int32_t value = 0;
      stream->ReadInt32(&value);
      return EncodableValue(value);
    }
    case kInt64: {
      int64_t value = 0;
      stream->ReadInt64(&value);
      return EncodableValue(value);
    }
    case kFloat64: {
      double value = 0;
      // The padding depends on the position in the message: a double at its very start has the
      // type byte at 0, seven bytes of padding and its value at offset 8.
      if (stream->ReadAlignment(8)) stream->ReadDouble(&value);
      return EncodableValue(value);
    }
    case kString: {
      const size_t size = ReadSize(stream);
      const uint8_t* bytes = stream->Take(size);
      if (bytes == nullptr) return EncodableValue();
      // Built in place from pointer and length, so zero bytes inside the text are kept.
      return EncodableValue(std::in_place_type<std::string>,
                            reinterpret_cast<const char*>(bytes), size);
    }
    case kUInt8List: {
      const size_t size = ReadSize(stream);
      const uint8_t* bytes = stream->Take(size);
      if (bytes == nullptr) return EncodableValue();
      return EncodableValue(std::in_place_type<std::vector<uint8_t>>, bytes,
                            bytes + size);
    }
    case kInt32List:
      return ReadTypedList<int32_t>(ReadSize(stream), 4, stream);
    case kInt64List:
      return ReadTypedList<int64_t>(ReadSize(stream), 8, stream);
    case kFloat64List:
      return ReadTypedList<double>(ReadSize(stream), 8, stream);
    case kFloat32List:
      return ReadTypedList<float>(ReadSize(stream), 4, stream);
    case kList: {
      const size_t count = ReadSize(stream);
      // Every item takes at least its type byte, so the reservation is
      // bounded by the bytes that are really there (see ExpectValues).
      if (stream->failed() || !stream->ExpectValues(count)) {
        return EncodableValue();
      }
      // The list is created inside the result and filled through a reference, which saves moving
      // it afterwards. The result must not be reassigned before the loop is done, or the reference
      // would dangle.
      EncodableValue result(std::in_place_type<EncodableList>);
      EncodableList& list = *std::get_if<EncodableList>(&result);
      list.reserve(count);
      // Stops at the first failure, so a large count does not keep the loop running on a stream
      // that has nothing more to give.
      for (size_t i = 0; i < count && !stream->failed(); ++i) {
        list.push_back(ReadValue(stream));
      }
      if (stream->failed()) result = EncodableValue();
      return result;
    }
    case kMap: {
      // The count is compared with half of the remaining bytes before it is doubled, so 2 * count
      // cannot wrap around. The order of the conditions matters.
      const size_t count = ReadSize(stream);
      // Every entry takes at least two type bytes.
      if (stream->failed() || count > stream->remaining() / 2 ||
          !stream->ExpectValues(2 * count)) {
        stream->Fail();
        return EncodableValue();
      }
      EncodableValue result(std::in_place_type<EncodableMap>);
      EncodableMap& map = *std::get_if<EncodableMap>(&result);
      for (size_t i = 0; i < count && !stream->failed(); ++i) {
        // Two statements, because the order in which function arguments are evaluated is
        // unspecified and the key comes first in the stream.
        EncodableValue key = ReadValue(stream);
        EncodableValue value = ReadValue(stream);
        // Leaves before the insertion, so a pair that was only half read never enters the map.
        if (stream->failed()) break;
        // A repeated key keeps its last value, as a map literal would.
        map.insert_or_assign(std::move(key), std::move(value));
      }
      if (stream->failed()) result = EncodableValue();
      return result;
    }
    // Type 5, kLargeInt, has no case of its own and ends up here as well.
    default:
      // Without a payload length the bytes after an unknown value cannot be
      // interpreted, so the message is rejected as a whole.
      std::cerr << "Unknown type in StandardCodecSerializer::ReadValueOfType: "
                << static_cast<int>(type) << std::endl;
      stream->Fail();
      return EncodableValue();
  }
}

// Writes the type byte, then the payload. Items are written by a virtual call to this same method,
// so an extension's override also sees the values nested in lists and maps.
void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter* stream) const {
  // By alternative index, in the order of EncodableValueVariant.
  switch (value.index()) {
    // The case numbers must follow the variant's order. Index 12, the custom value, is left to the
    // default case, which is why 13 comes right after 11.
    case 0:
      stream->WriteByte(kNull);
      return;
    case 1:
      stream->WriteByte(*std::get_if<bool>(&value) ? kTrue : kFalse);
      return;
    case 2:
      stream->WriteByte(kInt32);
      stream->WriteInt32(*std::get_if<int32_t>(&value));
      return;
    case 3:
      stream->WriteByte(kInt64);
      stream->WriteInt64(*std::get_if<int64_t>(&value));
      return;
    case 4:
      stream->WriteByte(kFloat64);
      // Must come after the type byte, as the reader skips the padding only once it knows the
      // type.
      stream->WriteAlignment(8);
      stream->WriteDouble(*std::get_if<double>(&value));
      return;
    case 5: {
      const auto& string = *std::get_if<std::string>(&value);
      stream->WriteByte(kString);
      WriteSize(string.size(), stream);
      stream->WriteBytes(reinterpret_cast<const uint8_t*>(string.data()),
                         string.size());
      return;
    }
    case 6: {
      const auto& bytes = *std::get_if<std::vector<uint8_t>>(&value);
      stream->WriteByte(kUInt8List);
      WriteSize(bytes.size(), stream);
      stream->WriteBytes(bytes.data(), bytes.size());
      return;
    }
    case 7: {
      const auto& list = *std::get_if<std::vector<int32_t>>(&value);
      stream->WriteByte(kInt32List);
      // The size is the number of elements, not of bytes; the same holds for the other typed
      // lists.
      WriteSize(list.size(), stream);
      WriteTypedList(list, 4, stream);
      return;
    }
    case 8: {
      const auto& list = *std::get_if<std::vector<int64_t>>(&value);
      stream->WriteByte(kInt64List);
      WriteSize(list.size(), stream);
      WriteTypedList(list, 8, stream);
      return;
    }
    case 9: {
      const auto& list = *std::get_if<std::vector<double>>(&value);
      stream->WriteByte(kFloat64List);
      WriteSize(list.size(), stream);
      WriteTypedList(list, 8, stream);
      return;
    }
    case 10: {
      const auto& list = *std::get_if<EncodableList>(&value);
      stream->WriteByte(kList);
      WriteSize(list.size(), stream);
      for (const EncodableValue& item : list) WriteValue(item, stream);
      return;
    }
    case 11: {
      const auto& map = *std::get_if<EncodableMap>(&value);
      stream->WriteByte(kMap);
      WriteSize(map.size(), stream);
      for (const auto& [key, item] : map) {
        WriteValue(key, stream);
        WriteValue(item, stream);
      }
      return;
    }
    case 13: {
      const auto& list = *std::get_if<std::vector<float>>(&value);
      stream->WriteByte(kFloat32List);
      WriteSize(list.size(), stream);
      WriteTypedList(list, 4, stream);
      return;
    }
    default:
      // A CustomEncodableValue that no extension claimed.
      std::cerr
          << "Unhandled custom type in StandardCodecSerializer::WriteValue. "
          << "Custom types require codec extensions." << std::endl;
      // Something has to be written, because an enclosing list or map has already announced its
      // item count. A null fills the place and keeps the values after it readable.
      stream->WriteByte(kNull);
      return;
  }
}

// Reads a size in its 1, 3 or 5-byte form: FD is 253, FE 00 01 is 256, and FF 00 00 01 00 is
// 65536. A failed read gives 0, which is also a valid size, so only the stream can tell the two
// apart.
size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
  uint8_t first = 0;
  if (!stream->ReadByte(&first)) return 0;
  if (first < kSize16) return first;
  if (first == kSize16) {
    uint8_t bytes[2] = {};
    if (!stream->ReadBytes(bytes, sizeof(bytes))) return 0;
    return static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8;
  }
  uint8_t bytes[4] = {};
  if (!stream->ReadBytes(bytes, sizeof(bytes))) return 0;
  // Each byte is widened before it is shifted, since a byte of 0x80 or more shifted by 24 would
  // not fit in an int. Putting the number together by hand also makes it independent of the host's
  // byte order.
  return static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8 |
         static_cast<size_t>(bytes[2]) << 16 |
         static_cast<size_t>(bytes[3]) << 24;
}

// Picks the shortest form that holds the size, low byte first: 253 becomes FD, 254 becomes FE FE
// 00 and 65536 becomes FF 00 00 01 00. The values 254 and 255 cannot stand for themselves, as
// ReadSize takes them for escapes.
void StandardCodecSerializer::WriteSize(size_t size,
                                        ByteStreamWriter* stream) const {
  if (size < kSize16) {
    stream->WriteByte(static_cast<uint8_t>(size));
  } else if (size <= std::numeric_limits<uint16_t>::max()) {
    stream->WriteByte(kSize16);
    stream->WriteByte(static_cast<uint8_t>(size));
    stream->WriteByte(static_cast<uint8_t>(size >> 8));
  } else {
    stream->WriteByte(kSize32);
    const uint32_t size32 = static_cast<uint32_t>(size);
    stream->WriteByte(static_cast<uint8_t>(size32));
    stream->WriteByte(static_cast<uint8_t>(size32 >> 8));
    stream->WriteByte(static_cast<uint8_t>(size32 >> 16));
    stream->WriteByte(static_cast<uint8_t>(size32 >> 24));
  }
}

}  // namespace flutter
