#include "firebase/app/app.h"

#include "firebase/app/app_registry.h"
#include "firebase/app/library_registry.h"
#include "firebase/heartbeat/heartbeat_controller.h"
#include "firebase/log/log.h"
#include "firebase/platform/semaphore.h"

namespace firebase {
namespace {
constexpr char kVersionText[] = "Firebase C++ 12.7.0";

// What Create does with a taken name: the registered app, with a warning that
// the new options are ignored.
App* ExistingApp(App* existing) {
  LogError("App %s already created, options will not be applied.",
           existing->name().c_str());
  return existing;
}
}  // namespace

App* App::Create(const AppOptions& options, const std::string& name) {
  App* app = nullptr;
  Logger* logger = nullptr;
  {
    // Finding the name and registering it are one critical section, so two
    // threads creating one name can never both pass the lookup: the second
    // waits here and then gets the first one's app like any later Create.
    // Completing the options reads the configuration files while the lock is
    // held; creation is rare and runs on the platform thread.
    MutexLock lock(RegistryMutex());
    if (App* existing = FindAppByNameLocked(name)) return ExistingApp(existing);
    LogDebug("Creating Firebase App %s for %s", name.c_str(), kVersionText);

    LogDebug("Validating semaphore creation.");
    { Semaphore probe(0); }

    AppOptions populated = options;
    if (!populated.PopulateRequiredWithDefaults()) return nullptr;

    RegisterBuiltinLibrariesLocked();

    app = AddAppLocked(std::make_unique<App>(name, std::move(populated)));
    if (app == nullptr) return nullptr;
    logger = FindAppLoggerByNameLocked(name);
  }

  // The app is visible to lookups from here on. Its heartbeat controller
  // prepares the heartbeat file now, on the creating thread; the first
  // heartbeat is only queued, so creation never waits for the file work.
  if (logger != nullptr) {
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
