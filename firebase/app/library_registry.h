// The library registry: which client libraries, at which versions, make up the
// running program, condensed into one user-agent text.
//
//   RegisterLibrary("flutter-fire-core", "3.15.2");
//   RegisterBuiltinLibraries();  // The app layer's own five entries, once.
//   std::string agent = GetUserAgent();
//   // "fire-cpp/12.7.0 fire-cpp-arch/x86_64 ... flutter-fire-core/3.15.2"
//
// The user agent lists every entry as "name/version" in byte-wise name order,
// joined by single blanks. Process-wide, never destroyed, guarded by the
// registry mutex (app_registry.h); safe to call from any thread.
#ifndef FIREBASE_APP_LIBRARY_REGISTRY_H_
#define FIREBASE_APP_LIBRARY_REGISTRY_H_

#include <string>

#include "firebase/app/app_registry.h"

namespace firebase {

// Records `version` for `library` (null reads as empty text); warns when it
// overrides another non-empty version. `platform_resource` is ignored.
void RegisterLibrary(const char* library, const char* version,
                     void* platform_resource = nullptr)
    VELKO_EXCLUDES(RegistryMutex());

// Registers the built-in entries (layer version, OS, architecture, runtime
// variant, build origin) the first time it is called in the process.
void RegisterBuiltinLibraries() VELKO_EXCLUDES(RegistryMutex());
// The same, for a caller that holds the registry mutex.
void RegisterBuiltinLibrariesLocked() VELKO_REQUIRES(RegistryMutex());

// A copy of the current user-agent text; empty before any registration.
std::string GetUserAgent() VELKO_EXCLUDES(RegistryMutex());

}  // namespace firebase

#endif  // FIREBASE_APP_LIBRARY_REGISTRY_H_
