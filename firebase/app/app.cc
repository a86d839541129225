#include "firebase/app/app.h"

#include "firebase/app/app_registry.h"
#include "firebase/app/library_registry.h"
#include "firebase/heartbeat/heartbeat_controller.h"
#include "firebase/log/log.h"
#include "firebase/platform/semaphore.h"

namespace firebase {
namespace {
constexpr char kVersionText[] = "Firebase C++ 12.7.0";
}  // namespace

App* App::Create(const AppOptions& options, const std::string& name) {
  if (App* existing = FindAppByName(name)) {
    LogError("App %s already created, options will not be applied.",
             name.c_str());
    return existing;
  }
  LogDebug("Creating Firebase App %s for %s", name.c_str(), kVersionText);

  LogDebug("Validating semaphore creation.");
  { Semaphore probe(0); }

  AppOptions populated = options;
  if (!populated.PopulateRequiredWithDefaults()) return nullptr;

  RegisterBuiltinLibraries();

  App* app = AddApp(std::make_unique<App>(name, std::move(populated)));
  if (app == nullptr) return nullptr;

  // The app is visible to lookups from here on. Its heartbeat controller
  // prepares the heartbeat file now, on the creating thread; the first
  // heartbeat is only queued, so creation never waits for the file work.
  if (Logger* logger = FindAppLoggerByName(name)) {
    app->heartbeat_controller_ =
        std::make_shared<heartbeat::HeartbeatController>(
            app->options().package_name() + "." + name, *logger,
            app->date_provider_);
    app->heartbeat_controller_->LogHeartbeat();
  }

  return app;
}

App* App::GetInstance(const std::string& name) { return FindAppByName(name); }

std::vector<App*> App::GetApps() { return GetAllApps(); }

}  // namespace firebase
