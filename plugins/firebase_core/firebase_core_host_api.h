// FirebaseCoreHostApi: the host side of the Dart application's Firebase core
// service, and its binding to three channels.
//
// A plugin implements the three operations; SetUp binds each to its channel on
// a messenger:
//
//   dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi.
//     initializeApp        [app_name (string), request (CoreFirebaseOptions)]
//     initializeCore       message not looked at
//     optionsFromResource  message not looked at
//
// Operations answer through `result`, which may be kept and called later, once.
// The channel reply is a one-item list holding the value, or
// [code, message, details] for a FlutterError. Bad arguments and failures
// thrown by an operation are answered as [description, "Error", null] by the
// binding; see host_api_binding.h for the descriptions.
//
// Example:
//   class Plugin : public FirebaseCoreHostApi { ... };
//   Plugin plugin;
//   FirebaseCoreHostApi::SetUp(messenger, &plugin);   // plugin outlives this
//   ...
//   FirebaseCoreHostApi::SetUp(messenger, nullptr);   // unregisters
//
// Handlers run on the platform thread (the messenger's delivery thread).
#pragma once

#include <functional>
#include <string>

#include "flutter/binary_messenger.h"
#include "flutter/encodable_value.h"
#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/core_initialize_response.h"
#include "plugins/firebase_core/error_or.h"

namespace firebase_core {

class FirebaseCoreHostApi {
 public:
  FirebaseCoreHostApi(const FirebaseCoreHostApi&) = delete;
  FirebaseCoreHostApi& operator=(const FirebaseCoreHostApi&) = delete;
  virtual ~FirebaseCoreHostApi() = default;

  virtual void InitializeApp(
      const std::string& app_name,
      const CoreFirebaseOptions& initialize_app_request,
      std::function<void(ErrorOr<CoreInitializeResponse> reply)> result) = 0;
  // Replies with a list of custom values holding CoreInitializeResponse.
  virtual void InitializeCore(
      std::function<void(ErrorOr<flutter::EncodableList> reply)> result) = 0;
  virtual void OptionsFromResource(
      std::function<void(ErrorOr<CoreFirebaseOptions> reply)> result) = 0;

  // Binds the three channels to `api`, or removes their handlers when `api`
  // is null. `api` must stay alive while the handlers are registered.
  static void SetUp(flutter::BinaryMessenger* binary_messenger,
                    FirebaseCoreHostApi* api);
  // The same on channel names followed by "." and `message_channel_suffix`
  // when the suffix is not empty.
  static void SetUp(flutter::BinaryMessenger* binary_messenger,
                    FirebaseCoreHostApi* api,
                    const std::string& message_channel_suffix);

 protected:
  FirebaseCoreHostApi() = default;
};

}  // namespace firebase_core
