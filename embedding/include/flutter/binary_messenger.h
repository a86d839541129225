// Raw-bytes access to the engine's message channels.
//
// A BinaryMessenger sends messages to the Dart side and routes incoming
// messages to one handler per channel. Every call is made on the platform
// thread, the thread on which the engine delivers messages; the engine refuses
// calls from other threads (see flutter_messenger.h).
//
// A handler receives the message bytes (valid only during the call) and a
// BinaryReply for it. The reply may be copied, kept and called later, but only
// once: a second call prints
// "Error: Response can be set only once. Ignoring duplicate response." on
// standard error and is dropped. When the last copy of a reply goes away
// without having been called, the engine is told that the message will get no
// reply.
//
// Example:
//   messenger->SetMessageHandler(
//       "echo", [](const uint8_t* message, size_t size,
//                  flutter::BinaryReply reply) { reply(message, size); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// Receives the reply bytes of a message (`reply` may be null when the size is
// 0).
using BinaryReply =
    std::function<void(const uint8_t* reply, size_t reply_size)>;

// Handles one incoming message.
using BinaryMessageHandler = std::function<void(
    const uint8_t* message, size_t message_size, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends a message to the Dart side; `reply` (may be empty) receives its
  // answer.
  virtual void Send(const std::string& channel, const uint8_t* message,
                    size_t message_size, BinaryReply reply = nullptr) const = 0;

  // Makes `handler` the handler of `channel`, replacing any earlier one. An
  // empty handler (nullptr) removes it; messages then get an empty reply.
  virtual void SetMessageHandler(const std::string& channel,
                                 BinaryMessageHandler handler) = 0;
};

}  // namespace flutter
