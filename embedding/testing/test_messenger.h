// An in-memory engine messenger for unit tests.
//
// TestMessenger runs a real engine messenger on the calling thread (which
// becomes its platform thread) and plays the Dart side: Deliver() sends raw
// bytes to whatever handler is registered on a channel and captures the reply,
// and messages the host sends to the Dart side are recorded.
//
// Example:
//   flutter::testing::TestMessenger messenger;
//   SetUpMyChannels(messenger.messenger());
//   auto reply = messenger.Deliver("my.channel", {0x00});
//   ASSERT_TRUE(reply->replied());
//   EXPECT_EQ(reply->bytes(), (std::vector<uint8_t>{...}));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_messenger.h"
#include "flutter/binary_messenger.h"
#include "flutter_messenger.h"

namespace flutter {
namespace testing {

// The fate of one delivered message. It is filled in when the handler answers,
// which may be after Deliver() returned if the handler keeps its reply.
class Delivery {
 public:
  enum class State { kPending, kReplied, kNoReply };

  State state() const { return state_; }
  bool replied() const { return state_ == State::kReplied; }
  // The reply bytes (empty unless replied()).
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  friend class TestMessenger;
  State state_ = State::kPending;
  std::vector<uint8_t> bytes_;
};

// A message the host sent to the Dart side.
struct SentMessage {
  std::string channel;
  std::vector<uint8_t> message;
};

class TestMessenger {
 public:
  TestMessenger();
  ~TestMessenger();

  TestMessenger(const TestMessenger&) = delete;
  TestMessenger& operator=(const TestMessenger&) = delete;

  // A client-wrapper messenger over the engine messenger (owned here).
  BinaryMessenger* messenger() const { return wrapper_.get(); }
  FlutterDesktopMessengerRef ref() { return engine_.ref(); }
  velko_engine::EngineMessenger* engine() { return &engine_; }

  // Delivers `message` on `channel` as the Dart side would.
  std::shared_ptr<const Delivery> Deliver(const std::string& channel,
                                          const std::vector<uint8_t>& message);

  // Host-to-Dart messages so far. They are answered with `dart_reply` (empty
  // unless set).
  const std::vector<SentMessage>& sent() const { return sent_; }
  void set_dart_reply(std::vector<uint8_t> reply) {
    dart_reply_ = std::move(reply);
  }

 private:
  velko_engine::EngineMessenger engine_;
  std::unique_ptr<BinaryMessenger> wrapper_;
  std::vector<SentMessage> sent_;
  std::vector<uint8_t> dart_reply_;
};

}  // namespace testing
}  // namespace flutter
