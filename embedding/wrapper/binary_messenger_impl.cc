#include "flutter/binary_messenger_impl.h"

#include <atomic>
#include <cstdio>
#include <exception>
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

  bool replied() const { return replied_.load(); }

 private:
  const FlutterDesktopMessengerRef messenger_;
  const FlutterDesktopMessageResponseHandle* const handle_;
  std::atomic<bool> replied_{false};
};

// A failing handler must not unwind into the engine: the failure is reported
// and the message, unless the handler answered it, gets an empty reply.
void ReportHandlerFailure(FlutterDesktopMessengerRef messenger,
                          const FlutterDesktopMessage* message,
                          const char* what, ReplyState* state) {
  std::fprintf(stderr, "Error: handler of channel %s failed: %s\n",
               message->channel ? message->channel : "", what);
  std::fflush(stderr);
  if (state == nullptr) {
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle,
                                        nullptr, 0);
  } else if (!state->replied()) {
    state->Reply(nullptr, 0);
  }
}

void ForwardToHandler(FlutterDesktopMessengerRef messenger,
                      const FlutterDesktopMessage* message, void* user_data) {
  // Held for the call, so that a handler which replaces or removes itself
  // keeps running on an object that stays alive until it returns.
  const BinaryMessengerImpl::HandlerSlot handler =
      *static_cast<const BinaryMessengerImpl::HandlerSlot*>(user_data);
  std::shared_ptr<ReplyState> state;
  try {
    state = std::make_shared<ReplyState>(messenger, message->response_handle);
    (*handler)(message->message, message->message_size,
               [state](const uint8_t* data, size_t size) {
                 state->Reply(data, size);
               });
  } catch (const std::exception& e) {
    ReportHandlerFailure(messenger, message, e.what(), state.get());
  } catch (...) {
    ReportHandlerFailure(messenger, message, "unknown exception", state.get());
  }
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
  // The engine must not call into handlers that are about to be freed. Only
  // the registrations made here are removed: another messenger over the same
  // engine may have registered the same name since.
  for (const auto& entry : handlers_) {
    FlutterDesktopMessengerRemoveCallbackOf(messenger_, entry.first.c_str(),
                                            entry.second.get());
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
  BinaryReply* const handed = owned.get();
  if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message,
                                           message_size, ForwardReply,
                                           handed)) {
    // ForwardReply owns it now.
    [[maybe_unused]] BinaryReply* const released = owned.release();
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel,
                                            BinaryMessageHandler handler) {
  // The engine holds a pointer to the stored slot, so the table changes only
  // when the engine accepted the change.
  if (!handler) {
    if (FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr,
                                           nullptr)) {
      handlers_.erase(channel);
    }
    return;
  }
  auto slot = std::make_unique<HandlerSlot>(
      std::make_shared<const BinaryMessageHandler>(std::move(handler)));
  if (FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(),
                                         ForwardToHandler, slot.get())) {
    handlers_[channel] = std::move(slot);
  }
}

}  // namespace flutter
