// The BinaryMessenger over the engine's C messenger (flutter_messenger.h).
//
// It keeps the handlers it registers and forwards the engine's callbacks to
// them. It does not own the engine messenger, which must outlive it; when it is
// destroyed it removes the handlers it registered from the engine.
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

 private:
  FlutterDesktopMessengerRef messenger_;
  // Heap-held so the engine's user_data pointer stays put while the map
  // changes.
  std::map<std::string, std::unique_ptr<BinaryMessageHandler>> handlers_;
};

}  // namespace flutter
