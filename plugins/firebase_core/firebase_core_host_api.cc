/*
 * Connects the three host operations to message channels. SetUp gives each channel a handler that
 * passes the incoming message to one of the Handle functions, which calls the operation on the
 * implementation with a callback. That callback turns the outcome into a one-item success list or
 * an error envelope and sends it through the channel's reply. No state is kept here: the handlers
 * hold only a plain pointer to the implementation.
 */
#include "plugins/firebase_core/firebase_core_host_api.h"

#include <utility>

#include "flutter/basic_message_channel.h"
#include "plugins/firebase_core/host_api_binding.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"
#include "plugins/firebase_core/wrap_error.h"

namespace firebase_core {
namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableValue;
using Reply = flutter::MessageReply<EncodableValue>;

// The success envelope: a list holding the result as its one item. Built by
// moving, because a braced list would copy the result (for initializeCore,
// every app's description).
EncodableValue SuccessEnvelope(EncodableValue result) {
  EncodableList envelope;
  envelope.push_back(std::move(result));
  return EncodableValue(std::move(envelope));
}

constexpr char kChannelPrefix[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi.";

// A reply callback answering a one-item list holding the value as a custom
// value (T is one of the plugin's message types), or the error envelope.
template <typename T>
std::function<void(ErrorOr<T>)> CustomValueReply(const Reply& reply) {
  // The reply is captured by value because an operation may keep this callback and answer after
  // the handler has returned, when a reference would dangle.
  return [reply](ErrorOr<T> output) {
    if (output.has_error()) {
      reply(WrapError(output.error()));
      return;
    }
    reply(SuccessEnvelope(
        EncodableValue(CustomEncodableValue(std::move(output).TakeValue()))));
  };
}

void HandleInitializeApp(FirebaseCoreHostApi* api,
                         const EncodableValue& message, const Reply& reply) {
  ChannelArguments args(message);
  const std::string* app_name =
      args.String(0, "app_name_arg unexpectedly null.");
  const CoreFirebaseOptions* request =
      args.Options(1, "initialize_app_request_arg unexpectedly null.");
  // One check covers both reads above, and it must come before either pointer is dereferenced.
  if (args.failed()) {
    reply(WrapError(args.error()));
    return;
  }
  RunReplyingToFailures(reply, [&] {
    api->InitializeApp(*app_name, *request,
                       CustomValueReply<CoreInitializeResponse>(reply));
  });
}

void HandleInitializeCore(FirebaseCoreHostApi* api, const Reply& reply) {
  RunReplyingToFailures(reply, [&] {
    // The list goes out as a plain encodable list, not as a custom value, so CustomValueReply does
    // not fit. Two apps a and b answer [[a, b]]; no apps answer [[]].
    api->InitializeCore([reply](ErrorOr<EncodableList> output) {
      if (output.has_error()) {
        reply(WrapError(output.error()));
        return;
      }
      reply(SuccessEnvelope(EncodableValue(std::move(output).TakeValue())));
    });
  });
}

void HandleOptionsFromResource(FirebaseCoreHostApi* api, const Reply& reply) {
  RunReplyingToFailures(reply, [&] {
    api->OptionsFromResource(CustomValueReply<CoreFirebaseOptions>(reply));
  });
}

}  // namespace

void FirebaseCoreHostApi::SetUp(flutter::BinaryMessenger* binary_messenger,
                                FirebaseCoreHostApi* api) {
  SetUp(binary_messenger, api, "");
}

void FirebaseCoreHostApi::SetUp(flutter::BinaryMessenger* binary_messenger,
                                FirebaseCoreHostApi* api,
                                const std::string& message_channel_suffix) {
  const auto bind = [&](const char* name, auto handle) {
    flutter::MessageHandler<EncodableValue> handler;
    // With a null implementation the handler stays empty, and binding an empty handler unregisters
    // the channel. The lambdas passed in below therefore never run with a null pointer.
    if (api != nullptr) handler = handle;
    BindChannel(binary_messenger, std::string(kChannelPrefix) + name,
                message_channel_suffix, std::move(handler));
  };
  bind("initializeApp",
       [api](const EncodableValue& message, const Reply& reply) {
         HandleInitializeApp(api, message, reply);
       });
  bind("initializeCore", [api](const EncodableValue&, const Reply& reply) {
    HandleInitializeCore(api, reply);
  });
  bind("optionsFromResource", [api](const EncodableValue&, const Reply& reply) {
    HandleOptionsFromResource(api, reply);
  });
}

}  // namespace firebase_core
