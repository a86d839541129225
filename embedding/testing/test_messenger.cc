/*
 * Plays the Dart side of a real engine messenger: host messages are recorded and answered by the
 * receiver itself, while each delivery returns a result object that the reply callback fills in.
 */
#include "test_messenger.h"

#include <utility>

#include "flutter/binary_messenger_impl.h"

namespace flutter {
namespace testing {

TestMessenger::TestMessenger()
    : wrapper_(std::make_unique<BinaryMessengerImpl>(engine_.ref())) {
  engine_.SetDartReceiver(
      [this](const std::string& channel, const std::vector<uint8_t>& message,
             velko_engine::EngineMessenger::DartRespond respond) {
        sent_.push_back(SentMessage{channel, message});
        // Reads the member at this moment, so a changed reply applies to later messages only.
        respond(dart_reply_);
      });
}

// The wrapper goes first: it removes its handlers from the engine messenger.
TestMessenger::~TestMessenger() { wrapper_.reset(); }

std::shared_ptr<const Delivery> TestMessenger::Deliver(
    const std::string& channel, const std::vector<uint8_t>& message) {
  // Shared with the callback, so a handler that keeps its reply can fill it in after this call has
  // returned.
  auto delivery = std::make_shared<Delivery>();
  engine_.DeliverFromDart(
      channel, message.data(), message.size(),
      [delivery](std::optional<std::vector<uint8_t>> reply) {
        if (reply) {
          delivery->state_ = Delivery::State::kReplied;
          delivery->bytes_ = std::move(*reply);
        } else {
          delivery->state_ = Delivery::State::kNoReply;
        }
      });
  return delivery;
}

}  // namespace testing
}  // namespace flutter
