#include "firebase/app/app_registry.h"

#include <cstdint>
#include <map>

#include "firebase/app/app.h"
#include "firebase/log/log.h"
#include "firebase/platform/no_destructor.h"

namespace firebase {
namespace {

struct Entry {
  std::unique_ptr<App> app;  // Kept until the process ends.
  std::unique_ptr<Logger> logger;
};

struct AppRegistry {
  std::map<std::string, Entry> apps;  // Byte-wise name order.
  App* default_app = nullptr;
};

AppRegistry& Registry() VELKO_REQUIRES(RegistryMutex()) {
  static NoDestructor<AppRegistry> registry;
  return *registry;
}

// The registry mutex exists before any user code runs.
[[maybe_unused]] const bool g_registry_mutex_created = (RegistryMutex(), true);

// The API key is a secret: the log shows only whether it is set and, for a key
// long enough that this reveals little, its last four characters.
std::string MaskedKey(const std::string& key) {
  if (key.empty()) return "<empty>";
  if (key.size() < 12) return "<set>";
  return "..." + key.substr(key.size() - 4);
}

}  // namespace

Mutex& RegistryMutex() {
  static NoDestructor<Mutex> mutex(Mutex::kModeRecursive);
  return *mutex;
}

App* AddApp(std::unique_ptr<App> app) {
  // The check and the insertion are one critical section: two threads creating
  // the same name at once must not both insert, or the second would replace the
  // first one's entry (and destroy the logger its creator is about to use).
  MutexLock lock(RegistryMutex());
  return AddAppLocked(std::move(app));
}

App* AddAppLocked(std::unique_ptr<App> app) {
  if (app == nullptr) return nullptr;
  AppRegistry& registry = Registry();
  const std::string& name = app->name();
  // Both log calls below reach the log sink with the registry mutex held; a
  // custom sink that uses the registry re-enters it (it is recursive).
  if (registry.apps.count(name) != 0) {
    LogAssert("!existing_app");
    return nullptr;  // `app` is discarded.
  }
  App* added = app.get();
  if (name == kDefaultAppName) registry.default_app = added;
  Entry& entry = registry.apps[name];
  entry.app = std::move(app);
  entry.logger = std::make_unique<Logger>(&GetSystemLogger(), kLogLevelVerbose);

  const AppOptions& options = added->options();
  LogDebug(
      "Added app name=%s: options, api_key=%s, app_id=%s, database_url=%s, "
      "messaging_sender_id=%s, storage_bucket=%s, project_id=%s (0x%08x)",
      name.c_str(), MaskedKey(options.api_key()).c_str(),
      options.app_id().c_str(), options.database_url().c_str(),
      options.messaging_sender_id().c_str(), options.storage_bucket().c_str(),
      options.project_id().c_str(),
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(added)));
  return added;
}

App* FindAppByName(const std::string& name) {
  MutexLock lock(RegistryMutex());
  return FindAppByNameLocked(name);
}

App* FindAppByNameLocked(const std::string& name) {
  const AppRegistry& registry = Registry();
  auto it = registry.apps.find(name);
  return it != registry.apps.end() ? it->second.app.get() : nullptr;
}

Logger* FindAppLoggerByName(const std::string& name) {
  MutexLock lock(RegistryMutex());
  return FindAppLoggerByNameLocked(name);
}

Logger* FindAppLoggerByNameLocked(const std::string& name) {
  const AppRegistry& registry = Registry();
  auto it = registry.apps.find(name);
  return it != registry.apps.end() ? it->second.logger.get() : nullptr;
}

std::vector<App*> GetAllApps() {
  MutexLock lock(RegistryMutex());
  const AppRegistry& registry = Registry();
  std::vector<App*> apps;
  apps.reserve(registry.apps.size());
  for (const auto& entry : registry.apps) {
    if (entry.second.app.get() != registry.default_app) {
      apps.push_back(entry.second.app.get());
    }
  }
  if (registry.default_app != nullptr) apps.push_back(registry.default_app);
  return apps;
}

}  // namespace firebase
