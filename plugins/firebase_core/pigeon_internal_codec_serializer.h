// The plugin's extension of the standard message codec.
//
// PigeonInternalCodecSerializer writes and reads the plugin's two message
// types inside Flutter's standard message codec, at any nesting depth:
//
//   129  CoreFirebaseOptions     followed by its list form (12, 14 items)
//   130  CoreInitializeResponse  followed by its list form (12, 4 items, the
//                                options inside written with 129)
//
// Both travel in an EncodableValue as a CustomEncodableValue holding the type.
// A payload after 129 or 130 that is not a list, or whose list is shorter than
// the layout or holds an item of the wrong kind, makes the whole message
// undecodable (the codec returns null, and a channel answers it with an empty
// reply). Every other type byte is the standard serializer's.
//
// Example:
//   const flutter::StandardMessageCodec& codec = firebase_core::GetCodec();
//   auto bytes = codec.EncodeMessage(flutter::EncodableValue(
//       flutter::CustomEncodableValue(CoreFirebaseOptions("a", "b", "c",
//       "d"))));
//   // 81 0C 0E 07 01 61 07 01 62 07 01 63 07 01 64 00 00 ... (ten 00)
//
// The serializer and its codec hold no mutable state and are shared by every
// channel of the plugin.
#pragma once

#include <cstdint>
#include <string>

#include "flutter/encodable_value.h"
#include "flutter/standard_codec_serializer.h"
#include "flutter/standard_message_codec.h"
#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/core_initialize_response.h"

namespace firebase_core {

class PigeonInternalCodecSerializer : public flutter::StandardCodecSerializer {
 public:
  static constexpr uint8_t kCoreFirebaseOptionsType = 129;
  static constexpr uint8_t kCoreInitializeResponseType = 130;

  PigeonInternalCodecSerializer() = default;
  ~PigeonInternalCodecSerializer() override = default;

  // The process-wide instance, created on first use.
  static const PigeonInternalCodecSerializer& GetInstance();

  void WriteValue(const flutter::EncodableValue& value,
                  flutter::ByteStreamWriter* stream) const override;
  flutter::EncodableValue ReadValueOfType(
      uint8_t type, flutter::ByteStreamReader* stream) const override;

 private:
  // Standard type bytes that the list forms are made of.
  static constexpr uint8_t kNullType = 0;
  static constexpr uint8_t kTrueType = 1;
  static constexpr uint8_t kFalseType = 2;
  static constexpr uint8_t kStringType = 7;
  static constexpr uint8_t kListType = 12;
  static constexpr uint8_t kMapType = 13;

  // Reads the list form of a record (CoreFirebaseOptions or
  // CoreInitializeResponse) and returns the record as a custom value, or
  // fails the reader.
  template <typename Record>
  flutter::EncodableValue ReadRecord(flutter::ByteStreamReader* stream) const;

  void WriteOptions(const CoreFirebaseOptions& options,
                    flutter::ByteStreamWriter* stream) const;
  void WriteResponse(const CoreInitializeResponse& response,
                     flutter::ByteStreamWriter* stream) const;
  void WriteString(const std::string& text,
                   flutter::ByteStreamWriter* stream) const;
};

// The standard message codec extended by PigeonInternalCodecSerializer; every
// channel of the plugin uses it.
const flutter::StandardMessageCodec& GetCodec();

}  // namespace firebase_core
