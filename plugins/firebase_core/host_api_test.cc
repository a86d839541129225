// The channel binding of FirebaseCoreHostApi and FirebaseAppHostApi, driven
// through a real messenger with raw message bytes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "flutter/encodable_value.h"
#include "plugins/firebase_core/firebase_app_host_api.h"
#include "plugins/firebase_core/firebase_core_host_api.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"
#include "plugins/firebase_core/test_bytes.h"
#include "test_messenger.h"

namespace firebase_core {
namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using flutter::testing::Delivery;
using flutter::testing::TestMessenger;
using testing::AbcdOptions;
using testing::AbcdResponse;
using testing::Bytes;
using testing::Cat;
using testing::ErrorReply;
using testing::Str;

using testing::kDelete;
using testing::kInitializeApp;
using testing::kInitializeCore;
using testing::kOptionsFromResource;
using testing::kSetDataCollection;
using testing::kSetResourceManagement;

// A successful reply is a list of one item. Here 0x0C is the list type, 0x01 its length and 0x00 a
// null, which is what the operations without a result send.
const Bytes kNullReply = {0x0C, 0x01, 0x00};

// How the fake operations answer.
enum class Outcome {
  kSucceed,
  kFlutterError,
  // Throws a runtime_error, whose own what() text is expected in the reply.
  kThrow,
  // Throws a real std::bad_variant_access, to show that the fixed text is sent whatever the
  // library's what() says.
  kThrowBadVariant,
  // Returns without calling or keeping `result`.
  kNever,
  kLater,  // keeps `result` in `kept` and answers when that is run
};

// Records each operation that ran, with its arguments, and answers as told.
class FakeHostApi : public FirebaseCoreHostApi, public FirebaseAppHostApi {
 public:
  // Stays in force for later calls until a test sets it again.
  Outcome outcome = Outcome::kSucceed;
  std::vector<std::string> calls;

  void InitializeApp(
      const std::string& app_name, const CoreFirebaseOptions& request,
      std::function<void(ErrorOr<CoreInitializeResponse>)> result) override {
    // The api key stands for the whole request in the record, so app "n" with the sample options
    // gives "InitializeApp n a".
    calls.push_back("InitializeApp " + app_name + " " + request.api_key());
    Answer(result, CoreInitializeResponse(app_name, request, EncodableMap{}));
  }
  void InitializeCore(
      std::function<void(ErrorOr<EncodableList>)> result) override {
    calls.push_back("InitializeCore");
    // Passes a copy, so `apps` can be returned again by a later call.
    Answer(result, apps);
  }
  void OptionsFromResource(
      std::function<void(ErrorOr<CoreFirebaseOptions>)> result) override {
    calls.push_back("OptionsFromResource");
    Answer(result, CoreFirebaseOptions("a", "b", "c", "d"));
  }
  void SetAutomaticDataCollectionEnabled(
      const std::string& app_name, bool enabled,
      std::function<void(std::optional<FlutterError>)> result) override {
    // The two setters have the same signature, so each records its own name; a channel wired to
    // the wrong one shows up in `calls`.
    calls.push_back("SetAutomaticDataCollectionEnabled " + app_name +
                    (enabled ? " true" : " false"));
    Answer(result, std::nullopt);
  }
  void SetAutomaticResourceManagementEnabled(
      const std::string& app_name, bool enabled,
      std::function<void(std::optional<FlutterError>)> result) override {
    calls.push_back("SetAutomaticResourceManagementEnabled " + app_name +
                    (enabled ? " true" : " false"));
    Answer(result, std::nullopt);
  }
  void Delete(
      const std::string& app_name,
      std::function<void(std::optional<FlutterError>)> result) override {
    calls.push_back("Delete " + app_name);
    Answer(result, std::nullopt);
  }

  // What InitializeCore answers with; empty unless a test fills it.
  EncodableList apps;
  // Set by Outcome::kLater. It owns a copy of the reply callback, so a test assigns nullptr after
  // running it to let that copy go.
  std::function<void()> kept;

 private:
  // Serves both callback shapes, ErrorOr<T> and std::optional<FlutterError>. A FlutterError
  // converts to either one, so the error branch needs no overload, and `value` converts to the
  // callback's parameter when it is called.
  template <typename Result, typename Value>
  void Answer(const Result& result, Value value) {
    switch (outcome) {
      case Outcome::kSucceed:
        result(std::move(value));
        break;
      case Outcome::kFlutterError:
        result(FlutterError("code", "message", EncodableValue(int32_t{7})));
        break;
      case Outcome::kThrow:
        throw std::runtime_error("operation failed");
      // A default EncodableValue holds null, so asking it for a bool throws; the cast to void just
      // discards the unused result.
      case Outcome::kThrowBadVariant:
        (void)std::get<bool>(EncodableValue());
        break;
      case Outcome::kNever:
        break;
      case Outcome::kLater:
        // Captures copies, because `result` and `value` belong to a call that has ended by the
        // time `kept` runs.
        kept = [result, value] { result(value); };
        break;
    }
  }
};

EncodableValue List(EncodableList items) {
  return EncodableValue(std::move(items));
}
// The same four strings as in the expected bytes of AbcdOptions, so the request can be compared on
// the wire.
EncodableValue Options() {
  return EncodableValue(
      CustomEncodableValue(CoreFirebaseOptions("a", "b", "c", "d")));
}
EncodableValue Response() {
  return EncodableValue(CustomEncodableValue(CoreInitializeResponse(
      "r", CoreFirebaseOptions("a", "b", "c", "d"), EncodableMap{})));
}

// Puts one fake behind both APIs on one messenger, so `calls` shows in a single list which
// operation a message reached, if it reached one. The handlers are registered without a suffix.
class HostApiTest : public ::testing::Test {
 protected:
  HostApiTest() {
    FirebaseCoreHostApi::SetUp(messenger_.messenger(), &api_);
    FirebaseAppHostApi::SetUp(messenger_.messenger(), &api_);
  }

  // Encodes with the plugin's codec, since the standard one has no type byte for the custom
  // records in some messages. The delivery is shared and can still change after this returns,
  // which the late reply test relies on.
  std::shared_ptr<const Delivery> Send(const std::string& channel,
                                       const EncodableValue& message) {
    return messenger_.Deliver(channel, *GetCodec().EncodeMessage(message));
  }

  TestMessenger messenger_;
  FakeHostApi api_;
};

// Pairs each message with its exact reply and the operations it may run. An empty want_calls
// matters as much as the reply: a rejected message must not reach the host operation. Where a
// message has two faults, the lower position decides: [null] sent to the resource management
// channel also lacks its second item, yet the answer is the null text for app_name_arg, not
// "invalid vector subscript".
TEST_F(HostApiTest, RepliesByteForByte) {
  const EncodableValue kNull;
  const struct {
    const char* name;
    const std::string& channel;
    EncodableValue message;
    Bytes want_reply;
    std::vector<std::string> want_calls;
  } kCases[] = {
      // initializeApp
      {"app ok",
       kInitializeApp,
       List({EncodableValue("n"), Options()}),
       Cat({{0x0C, 0x01}, AbcdResponse("n")}),
       {"InitializeApp n a"}},
      {"app name null",
       kInitializeApp,
       List({kNull, Options()}),
       ErrorReply("app_name_arg unexpectedly null."),
       {}},
      {"app one item",
       kInitializeApp,
       List({EncodableValue("a")}),
       ErrorReply("invalid vector subscript"),
       {}},
      {"app empty list",
       kInitializeApp,
       List({}),
       ErrorReply("invalid vector subscript"),
       {}},
      {"app request null",
       kInitializeApp,
       List({EncodableValue("a"), kNull}),
       ErrorReply("initialize_app_request_arg unexpectedly null."),
       {}},
      {"app request a response",
       kInitializeApp,
       List({EncodableValue("a"), Response()}),
       ErrorReply("Bad any_cast"),
       {}},
      {"app request a string",
       kInitializeApp,
       List({EncodableValue("a"), EncodableValue("x")}),
       ErrorReply("bad variant access"),
       {}},
      {"app name an integer",
       kInitializeApp,
       List({EncodableValue(int32_t{1}), Options()}),
       ErrorReply("bad variant access"),
       {}},
      {"app message not a list",
       kInitializeApp,
       EncodableValue("a"),
       ErrorReply("bad variant access"),
       {}},
      {"app message null",
       kInitializeApp,
       kNull,
       ErrorReply("bad variant access"),
       {}},
      // setAutomaticDataCollectionEnabled / ResourceManagement
      {"collection ok",
       kSetDataCollection,
       List({EncodableValue("a"), EncodableValue(true)}),
       kNullReply,
       {"SetAutomaticDataCollectionEnabled a true"}},
      {"collection integer",
       kSetDataCollection,
       List({EncodableValue("a"), EncodableValue(int32_t{1})}),
       ErrorReply("bad variant access"),
       {}},
      {"collection enabled null",
       kSetDataCollection,
       List({EncodableValue("a"), kNull}),
       ErrorReply("enabled_arg unexpectedly null."),
       {}},
      {"collection one item",
       kSetDataCollection,
       List({EncodableValue("a")}),
       ErrorReply("invalid vector subscript"),
       {}},
      {"resources ok",
       kSetResourceManagement,
       List({EncodableValue("a"), EncodableValue(false)}),
       kNullReply,
       {"SetAutomaticResourceManagementEnabled a false"}},
      {"resources name null alone",
       kSetResourceManagement,
       List({kNull}),
       ErrorReply("app_name_arg unexpectedly null."),
       {}},
      {"resources name null",
       kSetResourceManagement,
       List({kNull, EncodableValue(true)}),
       ErrorReply("app_name_arg unexpectedly null."),
       {}},
      // delete
      {"delete ok, extra item ignored",
       kDelete,
       List({EncodableValue("a"), EncodableValue(true)}),
       kNullReply,
       {"Delete a"}},
      {"delete empty list",
       kDelete,
       List({}),
       ErrorReply("invalid vector subscript"),
       {}},
      {"delete name null",
       kDelete,
       List({kNull}),
       ErrorReply("app_name_arg unexpectedly null."),
       {}},
      // the two operations without arguments
      {"core null message",
       kInitializeCore,
       kNull,
       {0x0C, 0x01, 0x0C, 0x00},
       {"InitializeCore"}},
      {"core any message",
       kInitializeCore,
       EncodableValue(int32_t{3}),
       {0x0C, 0x01, 0x0C, 0x00},
       {"InitializeCore"}},
      {"options from resource",
       kOptionsFromResource,
       List({}),
       Cat({{0x0C, 0x01}, AbcdOptions()}),
       {"OptionsFromResource"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all the cases, so calls left from the previous one would spoil the
    // comparison.
    api_.calls.clear();
    const auto delivery = Send(c.channel, c.message);
    // Fatal, because the bytes mean nothing without a reply.
    ASSERT_TRUE(delivery->replied());
    EXPECT_EQ(delivery->bytes(), c.want_reply);
    EXPECT_EQ(api_.calls, c.want_calls);
  }
}

// Checks the nesting of the reply: 0x0C 0x01 is the outer list of one result, 0x0C 0x02 the list
// of two apps inside it, and then each response follows in full with its own type byte 130.
TEST_F(HostApiTest, InitializeCoreWritesEachResponseWithItsTypeByte) {
  api_.apps = {Response(), Response()};
  const auto delivery = Send(kInitializeCore, List({}));
  EXPECT_EQ(
      delivery->bytes(),
      Cat({{0x0C, 0x01, 0x0C, 0x02}, AbcdResponse("r"), AbcdResponse("r")}));
}

// How each channel answers an operation's FlutterError and a failure thrown
// inside the operation; the handler stays usable afterwards.
TEST_F(HostApiTest, OperationErrorsAndFailures) {
  // One valid message for each channel, so that argument checks pass and the chosen outcome is
  // what decides the reply.
  const std::vector<std::pair<std::string, EncodableValue>> kMessages = {
      {kInitializeApp, List({EncodableValue("n"), Options()})},
      {kInitializeCore, List({})},
      {kOptionsFromResource, List({})},
      {kSetDataCollection, List({EncodableValue("n"), EncodableValue(true)})},
      {kSetResourceManagement,
       List({EncodableValue("n"), EncodableValue(true)})},
      {kDelete, List({EncodableValue("n")})},
  };
  // A FlutterError goes out as a list of three: 0x0C 0x03, the code, the message and the details.
  // The details are the int32 7, written as type byte 0x03 and four bytes with the lowest first.
  // The thrown failures use the [description, "Error", null] form instead.
  const struct {
    Outcome outcome;
    Bytes want;
  } kOutcomes[] = {
      {Outcome::kFlutterError,
       Cat({{0x0C, 0x03}, Str("code"), Str("message"), {0x03, 7, 0, 0, 0}})},
      {Outcome::kThrow, ErrorReply("operation failed")},
      {Outcome::kThrowBadVariant, ErrorReply("bad variant access")},
  };
  for (const auto& [channel, message] : kMessages) {
    for (const auto& o : kOutcomes) {
      SCOPED_TRACE(channel + " outcome " +
                   std::to_string(static_cast<int>(o.outcome)));
      api_.outcome = o.outcome;
      const auto delivery = Send(channel, message);
      ASSERT_TRUE(delivery->replied());
      EXPECT_EQ(delivery->bytes(), o.want);
    }
    // The outcome would otherwise stay at the last failure. A normal reply now shows that the
    // handler survived the exceptions before it.
    api_.outcome = Outcome::kSucceed;
    EXPECT_TRUE(Send(channel, message)->replied());
  }
}

// Nothing holds the callback once the operation has returned, so the delivery ends as kNoReply. It
// would be kPending if a copy were still kept, as in the next test.
TEST_F(HostApiTest, OperationThatNeverRepliesSendsNoReply) {
  api_.outcome = Outcome::kNever;
  const auto delivery = Send(kOptionsFromResource, List({}));
  EXPECT_EQ(delivery->state(), Delivery::State::kNoReply);
}

// `result` may outlive the handler's call: the reply goes out when it runs.
TEST_F(HostApiTest, KeptResultRepliesLater) {
  api_.outcome = Outcome::kLater;
  const auto app = Send(kInitializeApp, List({EncodableValue("n"), Options()}));
  EXPECT_EQ(app->state(), Delivery::State::kPending);
  // Runs the callback after the handler has returned; the delivery obtained earlier receives the
  // reply.
  api_.kept();
  api_.kept = nullptr;
  ASSERT_TRUE(app->replied());
  EXPECT_EQ(app->bytes(), Cat({{0x0C, 0x01}, AbcdResponse("n")}));

  // Repeats this with the other callback shape, std::optional<FlutterError>, where success is sent
  // as a null.
  const auto removed = Send(kDelete, List({EncodableValue("n")}));
  EXPECT_EQ(removed->state(), Delivery::State::kPending);
  api_.kept();
  api_.kept = nullptr;
  EXPECT_EQ(removed->bytes(), kNullReply);
}

TEST_F(HostApiTest, UndecodableMessageGetsEmptyReplyAndHandlerStays) {
  ::testing::internal::CaptureStderr();
  // A list of two items whose first has type byte 0x81, that is 129 for CoreFirebaseOptions,
  // followed by 0x00 where the list type 0x0C is required. The record reader fails the whole
  // message, so the argument checks are not reached and the reply is empty rather than an error
  // list.
  const auto bad = messenger_.Deliver(kInitializeApp, {0x0C, 0x02, 0x81, 0x00});
  // Ends the capture before the first fatal assertion, which could otherwise leave the test with
  // stderr still captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bad->replied());
  EXPECT_TRUE(bad->bytes().empty());
  EXPECT_NE(err.find("Unable to decode message on channel " + kInitializeApp),
            std::string::npos);
  EXPECT_TRUE(api_.calls.empty());

  // A valid message on the same channel shows that the handler is still registered and works.
  EXPECT_EQ(
      Send(kInitializeApp, List({EncodableValue("n"), Options()}))->bytes(),
      Cat({{0x0C, 0x01}, AbcdResponse("n")}));
}

// Uses no fixture, because HostApiTest registers the plain names in its constructor and the check
// that they have no handler would fail.
TEST(HostApiSetUpTest, SuffixAndUnregistering) {
  const std::vector<std::string> kBase = {
      kInitializeApp,     kInitializeCore,        kOptionsFromResource,
      kSetDataCollection, kSetResourceManagement, kDelete};
  TestMessenger messenger;
  FakeHostApi api;

  FirebaseCoreHostApi::SetUp(messenger.messenger(), &api, "x");
  FirebaseAppHostApi::SetUp(messenger.messenger(), &api, "x");
  for (const std::string& name : kBase) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(messenger.engine()->HasHandler(name + ".x"));
    EXPECT_FALSE(messenger.engine()->HasHandler(name));
  }
  // The bytes are a list of one string: type 0x07, length 0x01, then 0x61, "a". The suffixed
  // handler is therefore shown to run and not just to exist.
  EXPECT_EQ(messenger.Deliver(kDelete + ".x", {0x0C, 0x01, 0x07, 0x01, 0x61})
                ->bytes(),
            kNullReply);

  // Leaving the suffix out and passing an empty one must both bind the plain name. The handlers
  // under ".x" stay registered beside these.
  FirebaseCoreHostApi::SetUp(messenger.messenger(), &api);
  FirebaseAppHostApi::SetUp(messenger.messenger(), &api, "");
  for (const std::string& name : kBase)
    EXPECT_TRUE(messenger.engine()->HasHandler(name));

  // A null api removes handlers, but just those of the given API and suffix. The core API loses
  // its plain names and the app API its ".x" names, so plain kDelete must remain.
  FirebaseCoreHostApi::SetUp(messenger.messenger(), nullptr);
  FirebaseAppHostApi::SetUp(messenger.messenger(), nullptr, "x");
  EXPECT_FALSE(messenger.engine()->HasHandler(kInitializeApp));
  EXPECT_TRUE(messenger.engine()->HasHandler(kDelete));
  EXPECT_FALSE(messenger.engine()->HasHandler(kDelete + ".x"));

  // Drops the "Delete a" recorded by the suffixed delivery above.
  api.calls.clear();
  // 0x00 is an encoded null, which InitializeCore accepts while it is bound, so the empty reply
  // comes from the missing handler and not from the message.
  const auto unbound = messenger.Deliver(kInitializeCore, {0x00});
  ASSERT_TRUE(unbound->replied());
  EXPECT_TRUE(unbound->bytes().empty());
  EXPECT_TRUE(api.calls.empty());
}

}  // namespace
}  // namespace firebase_core
