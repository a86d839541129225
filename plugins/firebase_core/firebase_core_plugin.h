// FirebaseCorePlugin: the platform side of the Dart application's Firebase
// core service, served from the Firebase app layer (firebase/app).
//
// It answers the six channels of FirebaseCoreHostApi and FirebaseAppHostApi:
//
//   initializeApp        creates the app of that name from the options sent,
//                        or returns the app that already has that name
//                        (unchanged), and describes it
//   initializeCore       describes every app, the default app last
//   optionsFromResource  this platform loads no options from resources: the
//                        error "options-from-resource-unsupported"
//   setAutomaticDataCollectionEnabled, setAutomaticResourceManagementEnabled,
//   delete               accepted; they change nothing (apps are never
//                        destroyed)
//
// An app is described as a CoreInitializeResponse: its name, its options (the
// API key, app ID, messaging sender ID and project ID, plus the database URL
// and storage bucket when not empty), no flag and an empty map.
//
// When initializeApp gets options without an app ID, API key or project ID
// and google-services-desktop.json / google-services.json in the current
// directory cannot supply them, it answers the error
// "missing-required-options" naming the ones still empty.
//
// Registration (normally through FirebaseCorePluginCApiRegisterWithRegistrar):
//   FirebaseCorePlugin::RegisterWithRegistrar(registrar);
// binds the channels on the registrar's messenger and hands the plugin to the
// registrar, which destroys it when the engine shuts down (the registrar's
// messenger removes the channel handlers with it). The plugin holds no state:
// apps live in the app layer's registry for the life of the process.
//
// Every operation runs on the platform thread and answers before it returns.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "flutter/encodable_value.h"
#include "flutter/plugin.h"
#include "flutter/plugin_registrar_windows.h"
#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/core_initialize_response.h"
#include "plugins/firebase_core/error_or.h"
#include "plugins/firebase_core/firebase_app_host_api.h"
#include "plugins/firebase_core/firebase_core_host_api.h"
#include "plugins/firebase_core/flutter_error.h"

namespace firebase_core {

class FirebaseCorePlugin : public flutter::Plugin,
                           public FirebaseCoreHostApi,
                           public FirebaseAppHostApi {
 public:
  // The name and version under which the plugin appears in the app layer's
  // user agent.
  static constexpr char kLibraryName[] = "flutter-fire-core";
  static constexpr char kLibraryVersion[] = "3.15.2";

  // Error codes of the answers the plugin itself gives.
  static constexpr char kOptionsFromResourceUnsupported[] =
      "options-from-resource-unsupported";
  static constexpr char kMissingRequiredOptions[] = "missing-required-options";
  static constexpr char kAppNotCreated[] = "app-not-created";

  // Creates a plugin, binds both host interfaces on the registrar's messenger
  // and hands the plugin to the registrar.
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);

  FirebaseCorePlugin() = default;
  ~FirebaseCorePlugin() override = default;

  FirebaseCorePlugin(const FirebaseCorePlugin&) = delete;
  FirebaseCorePlugin& operator=(const FirebaseCorePlugin&) = delete;

  // FirebaseCoreHostApi:
  void InitializeApp(const std::string& app_name,
                     const CoreFirebaseOptions& initialize_app_request,
                     std::function<void(ErrorOr<CoreInitializeResponse> reply)>
                         result) override;
  void InitializeCore(std::function<void(ErrorOr<flutter::EncodableList> reply)>
                          result) override;
  void OptionsFromResource(
      std::function<void(ErrorOr<CoreFirebaseOptions> reply)> result) override;

  // FirebaseAppHostApi:
  void SetAutomaticDataCollectionEnabled(
      const std::string& app_name, bool enabled,
      std::function<void(std::optional<FlutterError> reply)> result) override;
  void SetAutomaticResourceManagementEnabled(
      const std::string& app_name, bool enabled,
      std::function<void(std::optional<FlutterError> reply)> result) override;
  void Delete(
      const std::string& app_name,
      std::function<void(std::optional<FlutterError> reply)> result) override;
};

}  // namespace firebase_core
