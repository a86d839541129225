#include "flutter/binary_messenger_impl.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace flutter {

namespace {

// The answer to one incoming message, shared by every copy of the BinaryReply
// handed to its handler. It answers at most once, and when the last copy goes
// away unanswered it tells the engine that no answer will come.
class ReplyState {
 public:
  ReplyState(FlutterDesktopMessengerRef messenger,
             const FlutterDesktopMessageResponseHandle* handle)
      : messenger_(messenger), handle_(handle) {}

  ~ReplyState() {
    if (!replied_.load()) {
      FlutterDesktopMessengerReleaseResponseHandle(messenger_, handle_);
    }
  }

  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  void Reply(const uint8_t* data, size_t size) {
    if (replied_.exchange(true)) {
      std::fputs(
          "Error: Response can be set only once. Ignoring duplicate "
          "response.\n",
          stderr);
      std::fflush(stderr);
      return;
    }
    FlutterDesktopMessengerSendResponse(messenger_, handle_, data, size);
  }

 private:
  const FlutterDesktopMessengerRef messenger_;
  const FlutterDesktopMessageResponseHandle* const handle_;
  std::atomic<bool> replied_{false};
};

void ForwardToHandler(FlutterDesktopMessengerRef messenger,
                      const FlutterDesktopMessage* message, void* user_data) {
  auto state =
      std::make_shared<ReplyState>(messenger, message->response_handle);
  BinaryReply reply = [state](const uint8_t* data, size_t size) {
    state->Reply(data, size);
  };
  // A copy, so that a handler which replaces or removes itself keeps running
  // on an object that stays alive until it returns.
  BinaryMessageHandler handler =
      *static_cast<const BinaryMessageHandler*>(user_data);
  handler(message->message, message->message_size, std::move(reply));
}

// Receives the Dart side's answer to a host message; owns the BinaryReply.
void ForwardReply(const uint8_t* data, size_t data_size, void* user_data) {
  std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(user_data));
  (*reply)(data, data_size);
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(
    FlutterDesktopMessengerRef core_messenger)
    : messenger_(core_messenger) {}

BinaryMessengerImpl::~BinaryMessengerImpl() {
  // The engine must not call into handlers that are about to be freed.
  for (const auto& entry : handlers_) {
    FlutterDesktopMessengerSetCallback(messenger_, entry.first.c_str(), nullptr,
                                       nullptr);
  }
}

void BinaryMessengerImpl::Send(const std::string& channel,
                               const uint8_t* message, size_t message_size,
                               BinaryReply reply) const {
  if (!reply) {
    FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message,
                                         message_size, nullptr, nullptr);
    return;
  }
  auto owned = std::make_unique<BinaryReply>(std::move(reply));
  if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message,
                                           message_size, ForwardReply,
                                           owned.get())) {
    owned.release();  // ForwardReply owns it now
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
  // The engine holds a pointer to the stored handler, so the table changes
  // only when the engine accepted the change.
  if (!handler) {
    if (FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr,
                                           nullptr)) {
      handlers_.erase(channel);
    }
    return;
  }
  auto owned = std::make_unique<BinaryMessageHandler>(std::move(handler));
  if (FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(),
                                         ForwardToHandler, owned.get())) {
    handlers_[channel] = std::move(owned);
  }
}

}  // namespace flutter
