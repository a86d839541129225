/*
 * Tests the typed message channel down to the bytes on the wire. The tests install a handler
 * through a channel, deliver encoded bytes as the Dart side would, and compare the reply bytes and
 * the delivery state; one test goes the other way and sends from the host. Failures show up as a
 * line on standard error, which is captured around the delivery and compared in full, so a surplus
 * line fails a test as well. Two codecs that throw on chosen bytes stand in for running out of
 * memory.
 */
#include "flutter/basic_message_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "flutter/binary_messenger_impl.h"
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
  // Returns a fresh channel each time. A temporary is enough to register a handler, because the
  // handler is stored in the messenger under the channel name and stays there when the channel
  // object goes.
  BasicMessageChannel<EncodableValue> Channel() {
    return BasicMessageChannel<EncodableValue>(
        messenger_.messenger(), kChannel, &StandardMessageCodec::GetInstance());
  }

  // The test framework builds a new fixture for each test, so a handler left registered by one
  // test cannot answer in another.
  TestMessenger messenger_;
};

TEST_F(BasicMessageChannelTest, HandlerGetsDecodedMessageAndRepliesInCodec) {
  EncodableValue received;
  Channel().SetMessageHandler([&](const EncodableValue& message,
                                  const MessageReply<EncodableValue>& reply) {
    received = message;
    reply(EncodableValue(EncodableList{EncodableValue("ok")}));
  });

  // 0x03 marks a 32-bit integer and its four bytes are little-endian, so 05 00 00 00 reads as 5.
  auto delivery = messenger_.Deliver(kChannel, {0x03, 0x05, 0, 0, 0});
  EXPECT_EQ(received, EncodableValue(5));
  ASSERT_TRUE(delivery->replied());
  // A list (0x0C) of one element, which is a string (0x07) of two bytes.
  EXPECT_EQ(delivery->bytes(), (Bytes{0x0C, 0x01, 0x07, 0x02, 'o', 'k'}));

  // The Dart side sends a null message as no bytes.
  messenger_.Deliver(kChannel, {});
  // The value was 5 after the first delivery, so null here also shows that the handler ran again.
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
  // The string announces five bytes but only one follows, so decoding fails before any handler can
  // run.
  auto delivery = messenger_.Deliver(kChannel, {0x07, 0x05, 'a'});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to decode message on channel test.channel\n");
  EXPECT_FALSE(called);
  // An empty reply is still a reply: the state is kReplied, not kNoReply.
  ASSERT_TRUE(delivery->replied());
  EXPECT_TRUE(delivery->bytes().empty());
}

TEST_F(BasicMessageChannelTest, SecondReplyIsDroppedWithMessage) {
  Channel().SetMessageHandler(
      [](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
        reply(EncodableValue(true));
        // Copies share one answered flag, so answering through the copy counts as the second
        // answer.
        MessageReply<EncodableValue> copy = reply;
        copy(EncodableValue(false));
      });

  ::testing::internal::CaptureStderr();
  auto delivery = messenger_.Deliver(kChannel, {0x00});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Response can be set only once. Ignoring duplicate "
            "response.\n");
  ASSERT_TRUE(delivery->replied());
  // 0x01 is the encoded true of the first answer; the dropped false would have been 0x02.
  EXPECT_EQ(delivery->bytes(), Bytes{0x01});
}

TEST_F(BasicMessageChannelTest, ReplyMayComeLaterOrNeverComes) {
  std::vector<MessageReply<EncodableValue>> kept;
  Channel().SetMessageHandler(
      [&](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
        // The stored copy keeps the reply state alive after the handler returns, which leaves the
        // delivery pending.
        kept.push_back(reply);
      });

  auto later = messenger_.Deliver(kChannel, {0x00});
  auto never = messenger_.Deliver(kChannel, {0x00});
  EXPECT_EQ(later->state(), Delivery::State::kPending);

  kept[0](EncodableValue(int32_t{1}));
  EXPECT_EQ(later->bytes(), (Bytes{0x03, 0x01, 0, 0, 0}));

  // Dropping the last copy of an unanswered reply tells the Dart side.
  kept.clear();
  // The reply state's destructor releases the response handle only if nothing was answered, so the
  // first delivery keeps its state.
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
        // Reads a capture after the handler was removed. This works because ForwardToHandler holds
        // its own reference to the handler for the length of the call.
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
  // Must be set before sending, because the Dart side answers while Send() is still running.
  messenger_.set_dart_reply({0x01});
  Bytes answer;
  bool answered = false;
  Channel().Send(EncodableValue("hi"), [&](const uint8_t* data, size_t size) {
    answered = true;
    answer.assign(data, data + size);
  });
  // Without a reply callback the message is still sent, and the answer is not passed to anyone.
  Channel().Send(EncodableValue());

  ASSERT_EQ(messenger_.sent().size(), 2u);
  EXPECT_EQ(messenger_.sent()[0].channel, kChannel);
  EXPECT_EQ(messenger_.sent()[0].message, (Bytes{0x07, 0x02, 'h', 'i'}));
  // The host encodes null as the single byte 0x00, unlike the empty message that the Dart side
  // sends for it.
  EXPECT_EQ(messenger_.sent()[1].message, Bytes{0x00});
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, Bytes{0x01});
}

// Fails to allocate as a decoder would on a message too large for memory: type
// 200 throws std::bad_alloc, type 201 std::length_error.
class OutOfMemorySerializer : public StandardCodecSerializer {
 public:
  // List elements come through this override too: in 12, 2, 0, 201 the list of two reads a null
  // and then throws on 201.
  EncodableValue ReadValueOfType(uint8_t type,
                                 ByteStreamReader* stream) const override {
    if (type == 200) throw std::bad_alloc();
    if (type == 201) throw std::length_error("vector::reserve");
    return StandardCodecSerializer::ReadValueOfType(type, stream);
  }
};

// A codec of its own that fails to allocate and lets it escape, as any codec
// may: a byte 200 anywhere throws std::bad_alloc, 201 std::length_error.
class ThrowingCodec : public MessageCodec<EncodableValue> {
 protected:
  std::unique_ptr<EncodableValue> DecodeMessageInternal(
      const uint8_t* message, size_t message_size) const override {
    for (size_t i = 0; i < message_size; ++i) {
      if (message[i] == 200) throw std::bad_alloc();
      if (message[i] == 201) throw std::length_error("vector::reserve");
    }
    // Messages without the two trigger bytes decode as usual, which lets the test check that the
    // channel still works after a failure.
    return StandardMessageCodec::GetInstance().DecodeMessage(message,
                                                             message_size);
  }
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(
      const EncodableValue& message) const override {
    return StandardMessageCodec::GetInstance().EncodeMessage(message);
  }
};

TEST_F(BasicMessageChannelTest, DecodingOutOfMemoryIsAnUndecodableMessage) {
  // Static, because the channel is given only a pointer to its codec and the last handler stays
  // registered after the test body ends.
  static const OutOfMemorySerializer serializer;
  static const ThrowingCodec throwing_codec;
  const struct {
    const char* name;
    const MessageCodec<EncodableValue>* codec;
  } kCodecs[] = {
      // The standard codec turns the failure into a null value itself.
      {"standard codec", &StandardMessageCodec::GetInstance(&serializer)},
      // Here the channel is what keeps it from reaching the messenger.
      {"throwing codec", &throwing_codec},
  };
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.name);
    BasicMessageChannel<EncodableValue> channel(messenger_.messenger(),
                                                kChannel, c.codec);
    // The handler refers to this round's counter; the next round registers a new handler before it
    // delivers anything, so the old reference is not used again.
    int calls = 0;
    channel.SetMessageHandler(
        [&](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
          ++calls;
          reply(EncodableValue(true));
        });

    // Deep inside a list too, where the failure unwinds through the decoder.
    for (const Bytes& message :
         {Bytes{200}, Bytes{201}, Bytes{12, 2, 0, 201}}) {
      // Only the standard codec can be called directly here; the throwing one would throw out of
      // the test body.
      if (c.codec != &throwing_codec) {
        EXPECT_EQ(c.codec->DecodeMessage(message), nullptr);
      }
      ::testing::internal::CaptureStderr();
      auto delivery = messenger_.Deliver(kChannel, message);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "Unable to decode message on channel test.channel\n");
      ASSERT_TRUE(delivery->replied());
      EXPECT_TRUE(delivery->bytes().empty());
    }
    // None of the three failed messages may reach the handler; the valid one comes after this
    // check.
    EXPECT_EQ(calls, 0);
    // The channel goes on.
    EXPECT_EQ(messenger_.Deliver(kChannel, {0x00})->bytes(), Bytes{0x01});
  }
}

TEST_F(BasicMessageChannelTest, ThrowingHandlerIsCaughtAndAnsweredOnce) {
  struct Case {
    bool reply_first;
    bool standard_exception;
    const char* line;
    Bytes reply;
  };
  const Case cases[] = {
      {false, true, "Error: handler of channel test.channel failed: boom\n",
       Bytes{}},
      {false, false,
       "Error: handler of channel test.channel failed: unknown exception\n",
       Bytes{}},
      // An answer given before the failure stands, and is not repeated.
      {true, true, "Error: handler of channel test.channel failed: boom\n",
       Bytes{0x01}},
  };
  for (const Case& c : cases) {
    Channel().SetMessageHandler(
        [&c](const EncodableValue&, const MessageReply<EncodableValue>& reply) {
          // With an answer already given, the failure report finds the state replied and sends
          // nothing, so no duplicate-response line joins the expected output.
          if (c.reply_first) reply(EncodableValue(true));
          if (c.standard_exception) throw std::runtime_error("boom");
          // Not derived from std::exception, so it lands in the catch-all branch, which has no
          // message text to print.
          throw 42;
        });
    ::testing::internal::CaptureStderr();
    auto delivery = messenger_.Deliver(kChannel, {0x00});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(delivery->replied());
    EXPECT_EQ(delivery->bytes(), c.reply);
  }
}

TEST_F(BasicMessageChannelTest, MessengerRemovesOnlyItsOwnHandlers) {
  // The number in the reply tells which messenger's handler answered.
  auto reply_with = [](int32_t answer) {
    return [answer](const EncodableValue&,
                    const MessageReply<EncodableValue>& reply) {
      reply(EncodableValue(answer));
    };
  };
  const auto& codec = StandardMessageCodec::GetInstance();
  // Both sit on the same engine messenger, so they share one set of channel names while each keeps
  // its own table of handlers.
  auto first = std::make_unique<BinaryMessengerImpl>(messenger_.ref());
  auto second = std::make_unique<BinaryMessengerImpl>(messenger_.ref());
  BasicMessageChannel<EncodableValue>(first.get(), "shared", &codec)
      .SetMessageHandler(reply_with(1));
  BasicMessageChannel<EncodableValue>(first.get(), "own", &codec)
      .SetMessageHandler(reply_with(1));
  // The second messenger takes the shared name over.
  BasicMessageChannel<EncodableValue>(second.get(), "shared", &codec)
      .SetMessageHandler(reply_with(2));

  // The first messenger still lists "shared" in its table, but removal names the slot it
  // registered. The engine now holds the second messenger's slot, so that handler stays and
  // answers 2.
  first.reset();
  EXPECT_EQ(messenger_.Deliver("shared", {0x00})->bytes(),
            (Bytes{0x03, 0x02, 0, 0, 0}));
  // What the first messenger still held is gone: an empty reply at once.
  auto delivery = messenger_.Deliver("own", {0x00});
  ASSERT_TRUE(delivery->replied());
  EXPECT_TRUE(delivery->bytes().empty());

  second.reset();
  // With its last owner gone the name has no handler, and the reply is empty again.
  EXPECT_TRUE(messenger_.Deliver("shared", {0x00})->bytes().empty());
}

}  // namespace
}  // namespace flutter
