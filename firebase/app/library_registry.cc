/*
 * Keeps a map from library name to version and rebuilds the user-agent text on each change, so
 * that reading it is a plain copy. RegisterLibrary and RegisterBuiltinLibraries take the registry
 * mutex, and both paths end in RegisterLibraryLocked. The built-in entries go in once per process.
 */
#include "firebase/app/library_registry.h"

#include <map>

#include "firebase/app/app_registry.h"
#include "firebase/log/log.h"
#include "firebase/platform/mutex.h"
#include "firebase/platform/no_destructor.h"

namespace firebase {
namespace {

// These describe the Windows product, whatever the build machine.
constexpr const char* kBuiltinLibraries[][2] = {
    {"fire-cpp", "12.7.0"},
    {"fire-cpp-os", "windows"},
    {"fire-cpp-arch", "x86_64"},
    {"fire-cpp-stl", "MD"},
    {"fire-cpp-buildsrc", "github_action_built"},
};

struct LibraryRegistry {
  std::map<std::string, std::string> entries;  // Byte-wise name order.
  std::string user_agent;                      // Rebuilt on every change.
  bool builtins_registered = false;
};

LibraryRegistry& Registry() VELKO_REQUIRES(RegistryMutex()) {
  static NoDestructor<LibraryRegistry> registry;
  return *registry;
}

void RegisterLibraryLocked(const std::string& name,
                           const std::string& new_version)
    VELKO_REQUIRES(RegistryMutex()) {
  LibraryRegistry& registry = Registry();
  auto it = registry.entries.find(name);
  // An empty version counts as none: it is replaced without a warning, and setting it again
  // rebuilds the same text.
  const bool existed_with_version =
      it != registry.entries.end() && !it->second.empty();
  if (existed_with_version && it->second == new_version) return;
  if (existed_with_version) {
    // Has to come before the assignment below, which overwrites the old version that the message
    // prints.
    LogWarning(
        "Library %s is already registered with version %s. This will be "
        "overridden with version %s.",
        name.c_str(), it->second.c_str(), new_version.c_str());
  }
  registry.entries[name] = new_version;

  std::string& agent = registry.user_agent;
  agent.clear();
  for (const auto& entry : registry.entries) {
    agent.append(entry.first).append("/").append(entry.second).append(" ");
  }
  // Drops the blank after the last entry: "a/1 b/2 " becomes "a/1 b/2".
  if (!agent.empty()) agent.pop_back();
}

}  // namespace

void RegisterLibrary(const char* library, const char* version,
                     void* /*platform_resource*/) {
  const std::string name = library != nullptr ? library : "";
  const std::string new_version = version != nullptr ? version : "";
  MutexLock lock(RegistryMutex());
  RegisterLibraryLocked(name, new_version);
}

void RegisterBuiltinLibraries() {
  MutexLock lock(RegistryMutex());
  RegisterBuiltinLibrariesLocked();
}

void RegisterBuiltinLibrariesLocked() {
  LibraryRegistry& registry = Registry();
  // Without this check a later call would put the built-in versions back over any that
  // RegisterLibrary had since changed.
  if (registry.builtins_registered) return;
  for (const auto& library : kBuiltinLibraries) {
    RegisterLibraryLocked(library[0], library[1]);
  }
  registry.builtins_registered = true;
}

std::string GetUserAgent() {
  MutexLock lock(RegistryMutex());
  return Registry().user_agent;
}

}  // namespace firebase
