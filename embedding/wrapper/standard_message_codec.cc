#include "flutter/standard_message_codec.h"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace flutter {

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  if (serializer == nullptr) {
    serializer = &StandardCodecSerializer::GetInstance();
  }
  // One codec per serializer for the life of the process. The table is never
  // destroyed, so channels may still encode while static objects go away.
  static std::mutex* const mutex = new std::mutex();
  static auto* const codecs =
      new std::map<const StandardCodecSerializer*,
                   std::unique_ptr<const StandardMessageCodec>>();
  std::lock_guard<std::mutex> lock(*mutex);
  auto& codec = (*codecs)[serializer];
  if (!codec) codec.reset(new StandardMessageCodec(serializer));
  return *codec;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(
    const uint8_t* message, size_t message_size) const {
  // The Dart side sends a null message as no bytes at all.
  if (message_size == 0) return std::make_unique<EncodableValue>();
  // A message whose values do not fit in memory is as undecodable as a
  // malformed one; neither may unwind into the caller.
  try {
    ByteStreamReader stream(message, message_size);
    EncodableValue value = serializer_->ReadValue(&stream);
    // Bytes after the one value mean the message is not what the sender
    // wrote.
    if (stream.failed() || stream.remaining() != 0) return nullptr;
    return std::make_unique<EncodableValue>(std::move(value));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

std::unique_ptr<std::vector<uint8_t>>
StandardMessageCodec::EncodeMessageInternal(
    const EncodableValue& message) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  ByteStreamWriter stream(bytes.get());
  serializer_->WriteValue(message, &stream);
  return bytes;
}

}  // namespace flutter
