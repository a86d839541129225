// FirebaseAppHostApi: per-app settings of the Dart application's Firebase
// service, and their binding to three channels.
//
//   dev.flutter.pigeon.firebase_core_platform_interface.FirebaseAppHostApi.
//     setAutomaticDataCollectionEnabled      [app_name (string), enabled
//     (bool)] setAutomaticResourceManagementEnabled  [app_name (string),
//     enabled (bool)] delete                                 [app_name
//     (string)]
//
// Each operation answers through `result` with no error (the reply [null]) or a
// FlutterError ([code, message, details]). Bad arguments and failures thrown
// by an operation are answered by the binding as [description, "Error", null].
//
// Example:
//   FirebaseAppHostApi::SetUp(messenger, &plugin);   // plugin outlives this
//   FirebaseAppHostApi::SetUp(messenger, nullptr);   // unregisters
//
// Handlers run on the platform thread (the messenger's delivery thread).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "flutter/binary_messenger.h"
#include "plugins/firebase_core/flutter_error.h"

namespace firebase_core {

class FirebaseAppHostApi {
 public:
  FirebaseAppHostApi(const FirebaseAppHostApi&) = delete;
  FirebaseAppHostApi& operator=(const FirebaseAppHostApi&) = delete;
  virtual ~FirebaseAppHostApi() = default;

  virtual void SetAutomaticDataCollectionEnabled(
      const std::string& app_name, bool enabled,
      std::function<void(std::optional<FlutterError> reply)> result) = 0;
  virtual void SetAutomaticResourceManagementEnabled(
      const std::string& app_name, bool enabled,
      std::function<void(std::optional<FlutterError> reply)> result) = 0;
  virtual void Delete(
      const std::string& app_name,
      std::function<void(std::optional<FlutterError> reply)> result) = 0;

  // Binds the three channels to `api`, or removes their handlers when `api`
  // is null. `api` must stay alive while the handlers are registered.
  static void SetUp(flutter::BinaryMessenger* binary_messenger,
                    FirebaseAppHostApi* api);
  // The same on channel names followed by "." and `message_channel_suffix`
  // when the suffix is not empty.
  static void SetUp(flutter::BinaryMessenger* binary_messenger,
                    FirebaseAppHostApi* api,
                    const std::string& message_channel_suffix);

 protected:
  FirebaseAppHostApi() = default;
};

}  // namespace firebase_core
