// The standard message codec: EncodableValue <-> bytes, in the format of a
// StandardCodecSerializer (see standard_codec_serializer.h).
//
// There is one codec per serializer, shared by every channel that uses it:
// GetInstance() creates it on first use (safe against concurrent first use) and
// keeps it for the life of the process. The serializer must outlive every use
// of its codec.
//
// A message is exactly one value. Decoding fails (returns null) when the value
// is malformed or when bytes are left over after it. An empty message decodes
// as null: that is how the Dart side sends a null message.
//
// Example:
//   const auto& codec = flutter::StandardMessageCodec::GetInstance(
//       &MySerializer::GetInstance());
//   flutter::BasicMessageChannel<flutter::EncodableValue> channel(
//       messenger, "my.channel", &codec);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encodable_value.h"
#include "message_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

class StandardMessageCodec : public MessageCodec<EncodableValue> {
 public:
  // The codec of `serializer`, or of the plain standard serializer when null.
  static const StandardMessageCodec& GetInstance(
      const StandardCodecSerializer* serializer = nullptr);

  ~StandardMessageCodec() override = default;

  const StandardCodecSerializer& serializer() const { return *serializer_; }

 protected:
  std::unique_ptr<EncodableValue> DecodeMessageInternal(
      const uint8_t* message, size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
      const EncodableValue& message) const override;

 private:
  explicit StandardMessageCodec(const StandardCodecSerializer* serializer)
      : serializer_(serializer) {}

  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter
