#include "flutter/basic_message_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flutter/standard_message_codec.h"
#include "test_messenger.h"

namespace flutter {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Delivery;
using testing::TestMessenger;

constexpr char kChannel[] = "test.channel";

class BasicMessageChannelTest : public ::testing::Test {
 protected:
  BasicMessageChannel<EncodableValue> Channel() {
    return BasicMessageChannel<EncodableValue>(
        messenger_.messenger(), kChannel, &StandardMessageCodec::GetInstance());
  }

  TestMessenger messenger_;
};

TEST_F(BasicMessageChannelTest, HandlerGetsDecodedMessageAndRepliesInCodec) {
  EncodableValue received;
  Channel().SetMessageHandler([&](const EncodableValue& message,
                                  const MessageReply<EncodableValue>& reply) {
    received = message;
    reply(EncodableValue(EncodableList{EncodableValue("ok")}));
  });

  auto delivery = messenger_.Deliver(kChannel, {0x03, 0x05, 0, 0, 0});
  EXPECT_EQ(received, EncodableValue(5));
  ASSERT_TRUE(delivery->replied());
  EXPECT_EQ(delivery->bytes(), (Bytes{0x0C, 0x01, 0x07, 0x02, 'o', 'k'}));

  // The Dart side sends a null message as no bytes.
  messenger_.Deliver(kChannel, {});
  EXPECT_TRUE(received.IsNull());
}

TEST_F(BasicMessageChannelTest, UndecodableMessageGetsEmptyReplyAndLine) {
  bool called = false;
  Channel().SetMessageHandler(
      [&](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
        called = true;
        reply(EncodableValue());
      });

  ::testing::internal::CaptureStderr();
  auto delivery = messenger_.Deliver(kChannel, {0x07, 0x05, 'a'});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to decode message on channel test.channel\n");
  EXPECT_FALSE(called);
  ASSERT_TRUE(delivery->replied());
  EXPECT_TRUE(delivery->bytes().empty());
}

TEST_F(BasicMessageChannelTest, SecondReplyIsDroppedWithMessage) {
  Channel().SetMessageHandler(
      [](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
        reply(EncodableValue(true));
        MessageReply<EncodableValue> copy = reply;
        copy(EncodableValue(false));
      });

  ::testing::internal::CaptureStderr();
  auto delivery = messenger_.Deliver(kChannel, {0x00});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Response can be set only once. Ignoring duplicate "
            "response.\n");
  ASSERT_TRUE(delivery->replied());
  EXPECT_EQ(delivery->bytes(), Bytes{0x01});
}

TEST_F(BasicMessageChannelTest, ReplyMayComeLaterOrNeverComes) {
  std::vector<MessageReply<EncodableValue>> kept;
  Channel().SetMessageHandler(
      [&](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
        kept.push_back(reply);
      });

  auto later = messenger_.Deliver(kChannel, {0x00});
  auto never = messenger_.Deliver(kChannel, {0x00});
  EXPECT_EQ(later->state(), Delivery::State::kPending);

  kept[0](EncodableValue(int32_t{1}));
  EXPECT_EQ(later->bytes(), (Bytes{0x03, 0x01, 0, 0, 0}));

  // Dropping the last copy of an unanswered reply tells the Dart side.
  kept.clear();
  EXPECT_EQ(never->state(), Delivery::State::kNoReply);
  EXPECT_EQ(later->state(), Delivery::State::kReplied);
}

TEST_F(BasicMessageChannelTest, RemovedOrReplacedHandler) {
  int calls = 0;
  auto channel = Channel();
  channel.SetMessageHandler(
      [&](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
        ++calls;
        // Replacing itself while running must not free the running handler.
        Channel().SetMessageHandler(nullptr);
        reply(EncodableValue(calls));
      });
  EXPECT_EQ(messenger_.Deliver(kChannel, {0x00})->bytes(),
            (Bytes{0x03, 0x01, 0, 0, 0}));

  // No handler: an empty reply at once.
  auto delivery = messenger_.Deliver(kChannel, {0x00});
  EXPECT_TRUE(delivery->replied());
  EXPECT_TRUE(delivery->bytes().empty());
  EXPECT_EQ(calls, 1);
}

TEST_F(BasicMessageChannelTest, SendReachesDartSideAndGetsItsAnswer) {
  messenger_.set_dart_reply({0x01});
  Bytes answer;
  bool answered = false;
  Channel().Send(EncodableValue("hi"), [&](const uint8_t* data, size_t size) {
    answered = true;
    answer.assign(data, data + size);
  });
  Channel().Send(EncodableValue());

  ASSERT_EQ(messenger_.sent().size(), 2u);
  EXPECT_EQ(messenger_.sent()[0].channel, kChannel);
  EXPECT_EQ(messenger_.sent()[0].message, (Bytes{0x07, 0x02, 'h', 'i'}));
  EXPECT_EQ(messenger_.sent()[1].message, Bytes{0x00});
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, Bytes{0x01});
}

}  // namespace
}  // namespace flutter
