// The standard message codec's value format, byte for byte.
//
// Each value is one type byte followed by its payload:
//
//   0 null          1 true           2 false
//   3 int32 (4 bytes, little-endian)    4 int64 (8 bytes, little-endian)
//   6 float64: zero padding to the next multiple of 8 from the start of the
//     message, then 8 bytes
//   7 string: size, then that many UTF-8 bytes
//   8 uint8 list: size, then the bytes
//   9 int32 list: size, padding to 4, the elements
//   10 int64 list: size, padding to 8, the elements
//   11 float64 list: size, padding to 8, the elements
//   12 list: size (item count), then each item as a value
//   13 map: size (entry count), then key and value of each entry as values
//   14 float32 list: size, padding to 4, the elements
//
// A size below 254 is one byte; up to 65535 it is the byte 254 and a uint16;
// larger sizes are the byte 255 and a uint32 (little-endian).
//
// Decoding is strict: a truncated payload, a size larger than the bytes left
// (rejected before anything is allocated), nesting deeper than
// kMaxNestingDepth and an unknown type byte fail the reader. Type 5 (an
// arbitrary-precision integer written as text) is not supported and is treated
// as an unknown type. An unknown type byte also prints
// "Unknown type in StandardCodecSerializer::ReadValueOfType: N" on standard
// error.
//
// Extending the format: derive, override WriteValue and ReadValueOfType for the
// extra types (bytes 128 and above), and hand everything else to this class.
// Lists and maps pass their items back through the virtual WriteValue and
// ReadValue, so extension types are handled at any depth. An extension that
// cannot accept a payload calls stream->Fail(); the message then does not
// decode.
//
// Example:
//   class PointSerializer : public flutter::StandardCodecSerializer {
//    public:
//     void WriteValue(const flutter::EncodableValue& value,
//                     flutter::ByteStreamWriter* stream) const override {
//       if (const auto* custom =
//               std::get_if<flutter::CustomEncodableValue>(&value)) {
//         if (const auto* point = std::any_cast<Point>(&**custom)) {
//           stream->WriteByte(128);
//           WriteValue(flutter::EncodableValue(point->ToList()), stream);
//           return;
//         }
//       }
//       StandardCodecSerializer::WriteValue(value, stream);
//     }
//     flutter::EncodableValue ReadValueOfType(
//         uint8_t type, flutter::ByteStreamReader* stream) const override {
//       if (type != 128) return StandardCodecSerializer::ReadValueOfType(type,
//       stream); flutter::EncodableValue list = ReadValue(stream);
//       ... on a bad payload: stream->Fail(); return flutter::EncodableValue();
//     }
//   };
//
// Serializers hold no mutable state and may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_streams.h"
#include "encodable_value.h"

namespace flutter {

class StandardCodecSerializer {
 public:
  // Deepest nesting of lists, maps and extension values that decoding accepts.
  static constexpr size_t kMaxNestingDepth = 256;

  StandardCodecSerializer() = default;
  virtual ~StandardCodecSerializer() = default;

  StandardCodecSerializer(const StandardCodecSerializer&) = delete;
  StandardCodecSerializer& operator=(const StandardCodecSerializer&) = delete;

  // The process-wide serializer without extensions (never destroyed).
  static const StandardCodecSerializer& GetInstance();

  // Reads one value, type byte and payload. Returns null and leaves `stream`
  // failed when the bytes are not a valid value.
  EncodableValue ReadValue(ByteStreamReader* stream) const;

  // Writes `value`, type byte and payload. A CustomEncodableValue that no
  // extension handled is written as null, with
  // "Unhandled custom type in StandardCodecSerializer::WriteValue. " and
  // "Custom types require codec extensions." on standard error.
  virtual void WriteValue(const EncodableValue& value,
                          ByteStreamWriter* stream) const;

  // Reads the payload of a value whose type byte `type` has been read.
  // Overrides handle their own types and forward the rest here.
  virtual EncodableValue ReadValueOfType(uint8_t type,
                                         ByteStreamReader* stream) const;

 protected:
  // Reads a size in the 1/3/5-byte form above; returns 0 and fails the stream
  // when it is truncated.
  size_t ReadSize(ByteStreamReader* stream) const;
  // Writes a size in the 1/3/5-byte form above. REQUIRES: size <= UINT32_MAX.
  void WriteSize(size_t size, ByteStreamWriter* stream) const;
};

}  // namespace flutter
