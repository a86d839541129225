// The process-wide registry of apps: one entry per name, each with the app and
// its own logger. Internal to the app layer; App (app.h) is the public face.
//
//   App* app = AddApp(std::move(new_app));  // null if the name is taken
//   Logger* logger = FindAppLoggerByName(app->name());
//
// Apps and loggers are never removed or destroyed, so the pointers handed out
// stay valid until the process ends. Every access happens under
// RegistryMutex(), which the library registry shares; it is recursive because
// registering the built-in libraries re-enters RegisterLibrary while holding
// it. Lock order: registry mutex, then the log mutexes.
#ifndef FIREBASE_APP_APP_REGISTRY_H_
#define FIREBASE_APP_APP_REGISTRY_H_

#include <memory>
#include <string>
#include <vector>

#include "firebase/log/logger.h"
#include "firebase/platform/mutex.h"

namespace firebase {

class App;

// The registry mutex; created during static initialisation. Recursive: a log
// sink called while it is held may use the registry, and App::Create may be
// called with it held. The functions below take it themselves (their
// VELKO_EXCLUDES makes the compiler refuse a call where it is visibly held);
// the ...Locked ones are for a caller that makes several steps one critical
// section.
Mutex& RegistryMutex();

// Registers `app` under its name with a new logger (parent: the system logger,
// level kLogLevelVerbose) and keeps it for the life of the process. When the
// name is already registered, logs the assertion "!existing_app" (which ends
// the process with the default log sink), discards `app` and returns null.
App* AddApp(std::unique_ptr<App> app) VELKO_EXCLUDES(RegistryMutex());
App* AddAppLocked(std::unique_ptr<App> app) VELKO_REQUIRES(RegistryMutex());

// The app or its logger registered under exactly `name`, or null.
App* FindAppByName(const std::string& name) VELKO_EXCLUDES(RegistryMutex());
App* FindAppByNameLocked(const std::string& name)
    VELKO_REQUIRES(RegistryMutex());
Logger* FindAppLoggerByName(const std::string& name)
    VELKO_EXCLUDES(RegistryMutex());
Logger* FindAppLoggerByNameLocked(const std::string& name)
    VELKO_REQUIRES(RegistryMutex());

// Every app except the default one in ascending name order, then the default
// app ("__FIRAPP_DEFAULT") if there is one.
std::vector<App*> GetAllApps() VELKO_EXCLUDES(RegistryMutex());

}  // namespace firebase

#endif  // FIREBASE_APP_APP_REGISTRY_H_
