/*
 * Connects three message channels to a FirebaseAppHostApi. SetUp builds each channel name and
 * binds a handler; when a message arrives, the handler extracts the arguments, answers at once if
 * they are bad, and otherwise calls the operation with a callback that turns its outcome into the
 * reply. The api is held as a plain pointer and is not owned.
 */
#include "plugins/firebase_core/firebase_app_host_api.h"

#include <utility>

#include "flutter/basic_message_channel.h"
#include "plugins/firebase_core/host_api_binding.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"
#include "plugins/firebase_core/wrap_error.h"

namespace firebase_core {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using Reply = flutter::MessageReply<EncodableValue>;
using Result = std::function<void(std::optional<FlutterError>)>;

// Ends with a dot because the method name is appended directly, giving a name that ends in
// "FirebaseAppHostApi.delete", for example.
constexpr char kChannelPrefix[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseAppHostApi.";
constexpr char kAppNameNull[] = "app_name_arg unexpectedly null.";
constexpr char kEnabledNull[] = "enabled_arg unexpectedly null.";

// Answers [null] on success, the error envelope otherwise.
Result NoValueReply(const Reply& reply) {
  // Captures `reply` by value, so the callback stays usable if an operation keeps it and answers
  // after the handler has returned.
  return [reply](std::optional<FlutterError> error) {
    if (error) {
      reply(WrapError(*error));
      return;
    }
    // Success is a list holding one null, not a bare null value.
    reply(EncodableValue(EncodableList{EncodableValue()}));
  };
}

// The two setters share their arguments and their handling.
using Setter = void (FirebaseAppHostApi::*)(const std::string&, bool, Result);

void HandleSetter(FirebaseAppHostApi* api, Setter setter,
                  const EncodableValue& message, const Reply& reply) {
  ChannelArguments args(message);
  const std::string* app_name = args.String(0, kAppNameNull);
  const bool* enabled = args.Bool(1, kEnabledNull);
  // Both arguments are read before this one check, and the pointers are dereferenced only after
  // it.
  if (args.failed()) {
    reply(WrapError(args.error()));
    return;
  }
  // The member pointer call is virtual, so it reaches the override in the concrete api. Running it
  // through this helper lets a thrown failure be answered on the same `reply`.
  RunReplyingToFailures(
      reply, [&] { (api->*setter)(*app_name, *enabled, NoValueReply(reply)); });
}

void HandleDelete(FirebaseAppHostApi* api, const EncodableValue& message,
                  const Reply& reply) {
  ChannelArguments args(message);
  const std::string* app_name = args.String(0, kAppNameNull);
  if (args.failed()) {
    reply(WrapError(args.error()));
    return;
  }
  RunReplyingToFailures(reply,
                        [&] { api->Delete(*app_name, NoValueReply(reply)); });
}

}  // namespace

void FirebaseAppHostApi::SetUp(flutter::BinaryMessenger* binary_messenger,
                               FirebaseAppHostApi* api) {
  SetUp(binary_messenger, api, "");
}

void FirebaseAppHostApi::SetUp(flutter::BinaryMessenger* binary_messenger,
                               FirebaseAppHostApi* api,
                               const std::string& message_channel_suffix) {
  const auto bind = [&](const char* name, auto handle) {
    flutter::MessageHandler<EncodableValue> handler;
    // With a null api the handler stays empty, and BindChannel is still called for each name,
    // which is how handlers are removed. Unregistering therefore needs the same suffix as
    // registering, since the suffix is part of the channel name.
    if (api != nullptr) handler = handle;
    BindChannel(binary_messenger, std::string(kChannelPrefix) + name,
                message_channel_suffix, std::move(handler));
  };
  bind("setAutomaticDataCollectionEnabled", [api](const EncodableValue& message,
                                                  const Reply& reply) {
    // This channel and the next differ only in the member pointer they pass; argument checks and
    // replies are shared.
    HandleSetter(api, &FirebaseAppHostApi::SetAutomaticDataCollectionEnabled,
                 message, reply);
  });
  bind("setAutomaticResourceManagementEnabled",
       [api](const EncodableValue& message, const Reply& reply) {
         HandleSetter(
             api, &FirebaseAppHostApi::SetAutomaticResourceManagementEnabled,
             message, reply);
       });
  bind("delete", [api](const EncodableValue& message, const Reply& reply) {
    HandleDelete(api, message, reply);
  });
}

}  // namespace firebase_core
