// A named channel carrying values of type T in a given codec.
//
// The channel object is a lightweight view: it holds the messenger and codec
// pointers (both must outlive it) and the name. Handlers stay registered on the
// messenger after the channel object is gone, until replaced or removed.
//
// Incoming messages are decoded with the codec. A message that does not decode
// never reaches the handler: it gets an empty reply and the line
// "Unable to decode message on channel NAME" on standard error. That includes
// a message whose decoding runs out of memory (std::bad_alloc or
// std::length_error from the codec). A handler's
// reply is encoded with the same codec and may be given once (see
// binary_messenger.h for duplicate and missing replies).
//
// Example:
//   flutter::BasicMessageChannel<flutter::EncodableValue> channel(
//       messenger, "demo.echo", &flutter::StandardMessageCodec::GetInstance());
//   channel.SetMessageHandler(
//       [](const flutter::EncodableValue& message,
//          const flutter::MessageReply<flutter::EncodableValue>& reply) {
//         reply(message);
//       });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "message_codec.h"

namespace flutter {

// Sends the reply to one message.
template <typename T>
using MessageReply = std::function<void(const T& reply)>;

// Handles one decoded message.
template <typename T>
using MessageHandler =
    std::function<void(const T& message, const MessageReply<T>& reply)>;

template <typename T>
class BasicMessageChannel {
 public:
  BasicMessageChannel(BinaryMessenger* messenger, std::string name,
                      const MessageCodec<T>* codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

  const std::string& name() const { return name_; }

  // Sends `message` to the Dart side, ignoring any answer.
  void Send(const T& message) const { Send(message, nullptr); }

  // Sends `message`; `reply` receives the raw answer bytes.
  void Send(const T& message, BinaryReply reply) const {
    std::unique_ptr<std::vector<uint8_t>> bytes =
        codec_->EncodeMessage(message);
    messenger_->Send(name_, bytes->data(), bytes->size(), std::move(reply));
  }

  // Registers `handler` for this channel's name; an empty handler (nullptr)
  // removes the registration.
  void SetMessageHandler(const MessageHandler<T>& handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const MessageCodec<T>* codec = codec_;
    std::string name = name_;
    messenger_->SetMessageHandler(
        name_, [handler, codec, name](const uint8_t* message,
                                      size_t message_size, BinaryReply reply) {
          std::unique_ptr<T> value;
          // Running out of memory while decoding makes the message
          // undecodable rather than fatal.
          try {
            value = codec->DecodeMessage(message, message_size);
          } catch (const std::bad_alloc&) {
          } catch (const std::length_error&) {
          }
          if (!value) {
            std::cerr << "Unable to decode message on channel " << name
                      << std::endl;
            reply(nullptr, 0);
            return;
          }
          MessageReply<T> typed_reply =
              [codec, reply = std::move(reply)](const T& answer) {
                std::unique_ptr<std::vector<uint8_t>> bytes =
                    codec->EncodeMessage(answer);
                reply(bytes->data(), bytes->size());
              };
          handler(*value, typed_reply);
        });
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MessageCodec<T>* codec_;
};

}  // namespace flutter
