// The interface of a message codec: turns values of type T into the bytes of a
// channel message and back.
//
// Decoding reports failure by returning null; it never throws. Encoding always
// succeeds (a value the codec cannot represent is written in a documented
// fallback form by the concrete codec).
//
// Example:
//   const flutter::MessageCodec<flutter::EncodableValue>& codec =
//       flutter::StandardMessageCodec::GetInstance();
//   std::unique_ptr<std::vector<uint8_t>> bytes =
//       codec.EncodeMessage(flutter::EncodableValue(42));
//   std::unique_ptr<flutter::EncodableValue> value =
//       codec.DecodeMessage(bytes->data(), bytes->size());
//   if (!value) { /* undecodable */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace flutter {

template <typename T>
class MessageCodec {
 public:
  MessageCodec() = default;
  virtual ~MessageCodec() = default;

  MessageCodec(const MessageCodec&) = delete;
  MessageCodec& operator=(const MessageCodec&) = delete;

  // Decodes `message_size` bytes at `message` (may be null when the size is
  // 0). Returns null when the bytes are not one complete message.
  std::unique_ptr<T> DecodeMessage(const uint8_t* message,
                                   size_t message_size) const {
    return DecodeMessageInternal(message, message_size);
  }
  std::unique_ptr<T> DecodeMessage(const std::vector<uint8_t>& message) const {
    return DecodeMessageInternal(message.data(), message.size());
  }

  std::unique_ptr<std::vector<uint8_t>> EncodeMessage(const T& message) const {
    return EncodeMessageInternal(message);
  }

 protected:
  virtual std::unique_ptr<T> DecodeMessageInternal(
      const uint8_t* message, size_t message_size) const = 0;
  virtual std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
      const T& message) const = 0;
};

}  // namespace flutter
