/*
 * Wraps the standard codec's values in method-call framing. A handler registered on the messenger
 * decodes the name and argument from each raw message, runs the caller's function before
 * returning, and sends back the bytes that function built with the two reply helpers. Malformed
 * messages are answered here and do not reach the function.
 */
#include "method_channel.h"

#include <flutter/byte_streams.h>
#include <flutter/standard_codec_serializer.h>

#include <utility>

using flutter::EncodableValue;

MethodReply SuccessReply(const EncodableValue& value) {
  MethodReply bytes;
  flutter::ByteStreamWriter stream(&bytes);
  stream.WriteByte(0);
  flutter::StandardCodecSerializer::GetInstance().WriteValue(value, &stream);
  return bytes;
}

MethodReply ErrorReply(const std::string& code, const std::string& message) {
  MethodReply bytes;
  flutter::ByteStreamWriter stream(&bytes);
  stream.WriteByte(1);
  const flutter::StandardCodecSerializer& codec =
      flutter::StandardCodecSerializer::GetInstance();
  codec.WriteValue(EncodableValue(code), &stream);
  codec.WriteValue(EncodableValue(message), &stream);
  // The error envelope holds three values, so null details are written even though callers cannot
  // supply any.
  codec.WriteValue(EncodableValue(), &stream);
  return bytes;
}

void ServeMethodChannel(flutter::BinaryMessenger* messenger,
                        const std::string& channel, MethodHandler handler) {
  messenger->SetMessageHandler(channel, [handler = std::move(handler)](
                                            const uint8_t* message, size_t size,
                                            flutter::BinaryReply reply) {
    flutter::ByteStreamReader stream(message, size);
    const flutter::StandardCodecSerializer& codec =
        flutter::StandardCodecSerializer::GetInstance();
    const EncodableValue method = codec.ReadValue(&stream);
    const EncodableValue argument = codec.ReadValue(&stream);
    const std::string* name = std::get_if<std::string>(&method);
    // Checked before the name is dereferenced: a short message fails the stream, and trailing
    // bytes leave a remainder.
    if (stream.failed() || stream.remaining() != 0 || name == nullptr) {
      const MethodReply bytes =
          ErrorReply("invalid-argument", "not a method call");
      reply(bytes.data(), bytes.size());
      return;
    }
    const MethodReply bytes = handler(*name, argument);
    // data() of an empty vector need not be null, so null is passed explicitly.
    reply(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  });
}
