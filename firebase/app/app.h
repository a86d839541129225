// firebase::App: one named, configured Firebase app of the process.
//
//   AppOptions options;
//   options.set_app_id("1:123:android:abc");
//   options.set_api_key("...");
//   options.set_project_id("velko-demo");
//   App* app = App::Create(options, kDefaultAppName);
//   if (app == nullptr) { /* options incomplete; see the log */ }
//   for (App* each : App::GetApps()) { ... }
//
// Creating an app completes its required options from the default configuration
// files (AppOptions::PopulateRequiredWithDefaults), registers the built-in
// library versions and registers the app under its name. A second Create with a
// taken name returns the registered app and ignores the new options. Apps are
// never destroyed: the pointers stay valid until the process ends. Called on
// the platform thread; safe from any thread: threads racing to create one name
// all get the app of the first one.
#ifndef FIREBASE_APP_APP_H_
#define FIREBASE_APP_APP_H_

#include <memory>
#include <string>
#include <vector>

#include "firebase/app/app_options.h"
#include "firebase/heartbeat/date_provider.h"

namespace firebase {

namespace heartbeat {
class HeartbeatController;
}  // namespace heartbeat

// The name of the default app, listed last by GetApps().
inline constexpr char kDefaultAppName[] = "__FIRAPP_DEFAULT";

class App {
 public:
  // Apps are made by Create; an app constructed directly is not registered.
  App(std::string name, AppOptions options)
      : name_(std::move(name)), options_(std::move(options)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The app registered under `name` (existing or new), or null when the options
  // cannot be completed.
  static App* Create(const AppOptions& options, const std::string& name);
  // The app registered under exactly `name`, or null.
  static App* GetInstance(const std::string& name);
  // All apps: ascending by name, the default app last.
  static std::vector<App*> GetApps();

  const std::string& name() const { return name_; }
  const AppOptions& options() const { return options_; }

 private:
  const std::string name_;
  const AppOptions options_;
  // Lent to the heartbeat controller, which reads today's date through it.
  heartbeat::DateProviderImpl date_provider_;
  // Set by Create right after registration; the only long-lived reference.
  std::shared_ptr<heartbeat::HeartbeatController> heartbeat_controller_;
};

}  // namespace firebase

#endif  // FIREBASE_APP_APP_H_
