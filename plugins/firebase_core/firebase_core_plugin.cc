#include "plugins/firebase_core/firebase_core_plugin.h"

#include <memory>
#include <utility>
#include <vector>

#include "firebase/app/app.h"
#include "firebase/app/app_options.h"

namespace firebase_core {
namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// The Dart side's options as app options. Positions 4, 7 and 9 to 13 have no
// counterpart and are dropped; fields without a source (the package name)
// stay empty.
firebase::AppOptions ToAppOptions(const CoreFirebaseOptions& options) {
  firebase::AppOptions app_options;
  app_options.set_api_key(options.api_key());
  app_options.set_app_id(options.app_id());
  app_options.set_messaging_sender_id(options.messaging_sender_id());
  app_options.set_project_id(options.project_id());
  if (options.database_url()) {
    app_options.set_database_url(*options.database_url());
  }
  if (options.storage_bucket()) {
    app_options.set_storage_bucket(*options.storage_bucket());
  }
  if (options.tracking_id()) {
    app_options.set_ga_tracking_id(*options.tracking_id());
  }
  return app_options;
}

// An empty text is absent on the Dart side.
std::optional<std::string> NonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// App options as the Dart side sees them. The tracking ID is never sent back.
CoreFirebaseOptions FromAppOptions(const firebase::AppOptions& app_options) {
  CoreFirebaseOptions options(app_options.api_key(), app_options.app_id(),
                              app_options.messaging_sender_id(),
                              app_options.project_id());
  options.set_database_url(NonEmpty(app_options.database_url()));
  options.set_storage_bucket(NonEmpty(app_options.storage_bucket()));
  return options;
}

CoreInitializeResponse Describe(const firebase::App& app) {
  return CoreInitializeResponse(app.name(), FromAppOptions(app.options()),
                                EncodableMap{});
}

// The labels of the required options that are empty, joined by ", ".
std::string EmptyRequiredOptions(const firebase::AppOptions& options) {
  const std::pair<const char*, const std::string*> kRequired[] = {
      {"App ID", &options.app_id()},
      {"API key", &options.api_key()},
      {"Project ID", &options.project_id()},
  };
  std::string labels;
  for (const auto& [label, value] : kRequired) {
    if (!value->empty()) continue;
    if (!labels.empty()) labels += ", ";
    labels += label;
  }
  return labels;
}

FlutterError MissingRequiredOptions(const std::string& app_name,
                                    const firebase::AppOptions& options) {
  const char* const* files = firebase::AppOptions::kDefaultConfigFiles;
  return FlutterError(FirebaseCorePlugin::kMissingRequiredOptions,
                      "Cannot create Firebase app \"" + app_name +
                          "\": " + EmptyRequiredOptions(options) +
                          " missing (empty in the request and not found in " +
                          files[0] + " or " + files[1] + ").");
}

}  // namespace

void FirebaseCorePlugin::RegisterWithRegistrar(
    flutter::PluginRegistrarWindows* registrar) {
  auto plugin = std::make_unique<FirebaseCorePlugin>();
  // The handlers refer to the plugin without owning it; the registrar owns it
  // and drops the handlers with its messenger when the engine shuts down.
  FirebaseCoreHostApi::SetUp(registrar->messenger(), plugin.get());
  FirebaseAppHostApi::SetUp(registrar->messenger(), plugin.get());
  registrar->AddPlugin(std::move(plugin));
}

void FirebaseCorePlugin::InitializeApp(
    const std::string& app_name,
    const CoreFirebaseOptions& initialize_app_request,
    std::function<void(ErrorOr<CoreInitializeResponse> reply)> result) {
  // An existing app is returned unchanged whatever the options (the app
  // layer logs that they are not applied), so its request is not converted,
  // and it is never looked up in a file. A new app needs its required options.
  // Completing them here, with the app layer's own rule, is what App::Create
  // would do on its copy; doing it first tells which ones are still missing
  // when completion fails. Apps are never removed, so an app found here is
  // still the one that App::Create returns.
  firebase::AppOptions options;
  if (firebase::App::GetInstance(app_name) == nullptr) {
    options = ToAppOptions(initialize_app_request);
    if (!options.PopulateRequiredWithDefaults()) {
      result(MissingRequiredOptions(app_name, options));
      return;
    }
  }
  const firebase::App* app = firebase::App::Create(options, app_name);
  if (app == nullptr) {
    result(FlutterError(kAppNotCreated,
                        "Cannot create Firebase app \"" + app_name +
                            "\": the app layer refused to register it."));
    return;
  }
  result(Describe(*app));
}

void FirebaseCorePlugin::InitializeCore(
    std::function<void(ErrorOr<EncodableList> reply)> result) {
  const std::vector<firebase::App*> apps = firebase::App::GetApps();
  EncodableList descriptions;
  descriptions.reserve(apps.size());
  for (const firebase::App* app : apps) {
    descriptions.emplace_back(CustomEncodableValue(Describe(*app)));
  }
  result(std::move(descriptions));
}

void FirebaseCorePlugin::OptionsFromResource(
    std::function<void(ErrorOr<CoreFirebaseOptions> reply)> result) {
  result(FlutterError(kOptionsFromResourceUnsupported,
                      "This platform loads no Firebase options from "
                      "resources; pass the options to initializeApp.",
                      EncodableValue()));
}

void FirebaseCorePlugin::SetAutomaticDataCollectionEnabled(
    const std::string& /*app_name*/, bool /*enabled*/,
    std::function<void(std::optional<FlutterError> reply)> result) {
  result(std::nullopt);
}

void FirebaseCorePlugin::SetAutomaticResourceManagementEnabled(
    const std::string& /*app_name*/, bool /*enabled*/,
    std::function<void(std::optional<FlutterError> reply)> result) {
  result(std::nullopt);
}

void FirebaseCorePlugin::Delete(
    const std::string& /*app_name*/,
    std::function<void(std::optional<FlutterError> reply)> result) {
  // Apps live as long as the process; deleting one is accepted and ignored.
  result(std::nullopt);
}

}  // namespace firebase_core
