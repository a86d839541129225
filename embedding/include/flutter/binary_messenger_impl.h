// The BinaryMessenger over the engine's C messenger (flutter_messenger.h).
//
// It keeps the handlers it registers and forwards the engine's callbacks to
// them. It does not own the engine messenger, which must outlive it; when it is
// destroyed it removes from the engine the handlers it registered, and only
// those: a handler that another messenger has registered for the same name
// since stays. A handler that throws is caught before the engine: the line
// "Error: handler of channel NAME failed: WHAT" goes to standard error and the
// message, unless the handler answered it, gets an empty reply.
//
// Use on the platform thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "binary_messenger.h"
#include "flutter_messenger.h"

namespace flutter {

class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger);
  ~BinaryMessengerImpl() override;

  BinaryMessengerImpl(const BinaryMessengerImpl&) = delete;
  BinaryMessengerImpl& operator=(const BinaryMessengerImpl&) = delete;

  void Send(const std::string& channel, const uint8_t* message,
            size_t message_size, BinaryReply reply = nullptr) const override;
  void SetMessageHandler(const std::string& channel,
                         BinaryMessageHandler handler) override;

  FlutterDesktopMessengerRef core_messenger() const { return messenger_; }

  // What the engine's user_data points at: the handler, shared so that a
  // message being handled keeps it alive if it is replaced meanwhile.
  using HandlerSlot = std::shared_ptr<const BinaryMessageHandler>;

 private:
  FlutterDesktopMessengerRef messenger_;
  // Heap-held so the engine's user_data pointer stays put while the map
  // changes.
  std::map<std::string, std::unique_ptr<HandlerSlot>> handlers_;
};

}  // namespace flutter
