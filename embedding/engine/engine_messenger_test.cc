/*
 * Drives EngineMessenger from both ends: callbacks are registered and answers given through the C
 * functions, while messages arrive through DeliverFromDart(). Capture() keeps the response handle
 * instead of answering, and Record() counts completions, so a test decides when to answer and then
 * compares the count and the reply. Both helpers write through raw pointers, so the records they
 * point to must still exist whenever a callback runs. Refusal and failure lines are compared word
 * for word by capturing standard error around the call.
 */
#include "engine_messenger.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "flutter/binary_messenger_impl.h"
#include "test_messenger.h"

namespace velko_engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Remembers the response handle of the last message, so a test can answer it.
struct Captured {
  const FlutterDesktopMessageResponseHandle* handle = nullptr;
  Bytes message;
};

void Capture(FlutterDesktopMessengerRef, const FlutterDesktopMessage* message,
             void* user_data) {
  auto* captured = static_cast<Captured*>(user_data);
  // Each delivery overwrites the handle, so a test must be done with the first one before it
  // delivers again.
  captured->handle = message->response_handle;
  // For a null message of size 0 both ends of the range are null, which gives an empty vector.
  captured->message.assign(message->message,
                           message->message + message->message_size);
}

struct Outcome {
  // A count rather than a flag, so a second completion of the same message shows up as 2.
  int calls = 0;
  // Holds std::nullopt before any completion and also after a release without an answer; only
  // `calls` tells the two apart.
  std::optional<Bytes> reply;
};

EngineMessenger::DartReplyCallback Record(Outcome* outcome) {
  return [outcome](std::optional<Bytes> reply) {
    ++outcome->calls;
    outcome->reply = std::move(reply);
  };
}

TEST(EngineMessengerTest, ResponseHandlesAreOneShot) {
  EngineMessenger messenger;
  Captured captured;
  ASSERT_TRUE(FlutterDesktopMessengerSetCallback(messenger.ref(), "c", Capture,
                                                 &captured));
  const Bytes message = {1, 2};
  Outcome outcome;
  messenger.DeliverFromDart("c", message.data(), message.size(),
                            Record(&outcome));
  EXPECT_EQ(captured.message, message);
  // Capture() returned without answering, so the message has to stay pending.
  EXPECT_EQ(outcome.calls, 0);

  const uint8_t reply[] = {9};
  FlutterDesktopMessengerSendResponse(messenger.ref(), captured.handle, reply,
                                      1);
  // The first answer used up the handle: this repeat and the release after it must leave the count
  // at 1 and the reply at {9}.
  FlutterDesktopMessengerSendResponse(messenger.ref(), captured.handle, reply,
                                      1);
  FlutterDesktopMessengerReleaseResponseHandle(messenger.ref(),
                                               captured.handle);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.reply, Bytes{9});

  // Released unanswered: the Dart side hears "no reply".
  Outcome released;
  // Capture() stores a fresh handle here, so the release below acts on this message and not on the
  // spent one.
  messenger.DeliverFromDart("c", nullptr, 0, Record(&released));
  FlutterDesktopMessengerReleaseResponseHandle(messenger.ref(),
                                               captured.handle);
  EXPECT_EQ(released.calls, 1);
  EXPECT_FALSE(released.reply.has_value());

  // No handler: an empty reply at once.
  Outcome unhandled;
  messenger.DeliverFromDart("other", nullptr, 0, Record(&unhandled));
  EXPECT_EQ(unhandled.calls, 1);
  // An empty vector is still a reply, unlike the std::nullopt of the released message above.
  EXPECT_EQ(unhandled.reply, Bytes{});
}

TEST(EngineMessengerTest, HandleOutlivingItsMessengerIsIgnored) {
  // Declared outside the inner scope because the handle and the count are read after the messenger
  // is destroyed.
  Captured captured;
  Outcome outcome;
  {
    EngineMessenger messenger;
    FlutterDesktopMessengerSetCallback(messenger.ref(), "c", Capture,
                                       &captured);
    messenger.DeliverFromDart("c", nullptr, 0, Record(&outcome));
  }
  FlutterDesktopMessengerSendResponse(nullptr, captured.handle, nullptr, 0);
  EXPECT_EQ(outcome.calls, 0);
}

TEST(EngineMessengerTest, CallsFromOtherThreadsAreRefused) {
  EngineMessenger messenger;
  Captured captured;
  FlutterDesktopMessengerSetCallback(messenger.ref(), "c", Capture, &captured);
  Outcome outcome;
  messenger.DeliverFromDart("c", nullptr, 0, Record(&outcome));

  // Both start as true, so the false expected below can only come from the refused calls.
  bool send_accepted = true;
  bool set_accepted = true;
  ::testing::internal::CaptureStderr();
  // The order of the three calls fixes the order of the expected lines: c, s, c. Joining first
  // makes the thread's results visible to the checks.
  std::thread([&] {
    const uint8_t reply[] = {1};
    FlutterDesktopMessengerSendResponse(messenger.ref(), captured.handle, reply,
                                        1);
    send_accepted = FlutterDesktopMessengerSendWithReply(
        messenger.ref(), "s", reply, 1, nullptr, nullptr);
    // A null callback asks to unregister the handler, so HasHandler("c") staying true shows that
    // the request was dropped.
    set_accepted = FlutterDesktopMessengerSetCallback(messenger.ref(), "c",
                                                      nullptr, nullptr);
  }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: channel c used from a non-platform thread.\n"
            "Error: channel s used from a non-platform thread.\n"
            "Error: channel c used from a non-platform thread.\n");
  EXPECT_FALSE(send_accepted);
  EXPECT_FALSE(set_accepted);
  EXPECT_TRUE(messenger.HasHandler("c"));

  // The refused reply was dropped; the handle is still open on this thread.
  EXPECT_EQ(outcome.calls, 0);
  FlutterDesktopMessengerSendResponse(messenger.ref(), captured.handle, nullptr,
                                      0);
  EXPECT_EQ(outcome.calls, 1);
}

TEST(EngineMessengerTest, WrapperReplyFromWorkerThreadIsRefused) {
  flutter::testing::TestMessenger messenger;
  flutter::BinaryReply kept;
  messenger.messenger()->SetMessageHandler(
      "c", [&](const uint8_t*, size_t, flutter::BinaryReply reply) {
        // Moving the reply out keeps it past the handler's return, so the message is still
        // unanswered when the thread starts.
        kept = std::move(reply);
      });
  auto delivery = messenger.Deliver("c", {0x00});

  ::testing::internal::CaptureStderr();
  std::thread([&] {
    const uint8_t reply[] = {1};
    kept(reply, 1);
  }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: channel c used from a non-platform thread.\n");
  EXPECT_EQ(delivery->state(), flutter::testing::Delivery::State::kPending);
  // Drops the reply on the platform thread while `delivery` still exists; at the end of the scope
  // `delivery` would be destroyed first.
  kept = nullptr;
}

void ThrowStandard(FlutterDesktopMessengerRef, const FlutterDesktopMessage*,
                   void*) {
  throw std::runtime_error("boom");
}

// A C callback may throw anything, not only a std::exception.
void ThrowOther(FlutterDesktopMessengerRef, const FlutterDesktopMessage*,
                void*) {
  // An int has no what() text, hence "unknown exception" in the expected line.
  throw 42;
}

TEST(EngineMessengerTest, ThrowingCallbackIsCaughtAndGetsAnEmptyReply) {
  const struct {
    FlutterDesktopMessageCallback callback;
    const char* line;
  } kCases[] = {
      {ThrowStandard, "Error: handler of channel c failed: boom\n"},
      {ThrowOther, "Error: handler of channel c failed: unknown exception\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EngineMessenger messenger;
    ASSERT_TRUE(FlutterDesktopMessengerSetCallback(messenger.ref(), "c",
                                                   c.callback, nullptr));
    Outcome outcome;
    ::testing::internal::CaptureStderr();
    messenger.DeliverFromDart("c", nullptr, 0, Record(&outcome));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(outcome.calls, 1);
    // Neither callback touches its handle, so this single empty reply comes from the messenger
    // itself.
    EXPECT_EQ(outcome.reply, Bytes{});
  }
}

TEST(EngineMessengerTest, RemoveCallbackOfLeavesAnotherRegistration) {
  EngineMessenger messenger;
  Captured mine, theirs;
  ASSERT_TRUE(
      FlutterDesktopMessengerSetCallback(messenger.ref(), "c", Capture, &mine));
  // Replaces the first registration on the channel, which makes `&theirs` the current user data.
  ASSERT_TRUE(FlutterDesktopMessengerSetCallback(messenger.ref(), "c", Capture,
                                                 &theirs));
  // True although the handler stays: the result does not say whether anything was removed.
  EXPECT_TRUE(
      FlutterDesktopMessengerRemoveCallbackOf(messenger.ref(), "c", &mine));
  EXPECT_TRUE(messenger.HasHandler("c"));
  EXPECT_TRUE(
      FlutterDesktopMessengerRemoveCallbackOf(messenger.ref(), "c", &theirs));
  EXPECT_FALSE(messenger.HasHandler("c"));
  EXPECT_FALSE(FlutterDesktopMessengerRemoveCallbackOf(nullptr, "c", &mine));
}

}  // namespace
}  // namespace velko_engine
