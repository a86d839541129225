/*
 * Walks a constant table pairing each registrar name with a plugin's registration function. The
 * row order is the call order, so moving a row changes start-up. A new plugin needs a row and its
 * header.
 */
#include "plugin_registrant.h"

#include <flutter_secure_storage_windows_plugin.h>
#include <local_notifier_plugin.h>
#include <url_launcher_windows_plugin.h>

#include <string>

#include "plugins/firebase_core/firebase_core_plugin_c_api.h"

namespace {

using RegisterFunction = void (*)(FlutterDesktopPluginRegistrarRef);

struct PluginEntry {
  // Points to a string literal, so the table owns nothing.
  const char* registrar_name;
  RegisterFunction register_with_registrar;
};

// In call order. The registrar names are what the engine knows the plugins by
// and must not change.
const PluginEntry kPlugins[] = {
    {"FirebaseCorePluginCApi", FirebaseCorePluginCApiRegisterWithRegistrar},
    {"FlutterSecureStorageWindowsPlugin",
     FlutterSecureStorageWindowsPluginRegisterWithRegistrar},
    {"LocalNotifierPlugin", LocalNotifierPluginRegisterWithRegistrar},
    {"UrlLauncherWindows", UrlLauncherWindowsRegisterWithRegistrar},
};

}  // namespace

void RegisterAllPlugins(flutter::PluginRegistry* registry) {
  for (const PluginEntry& plugin : kPlugins) {
    const std::string name(plugin.registrar_name);
    // Each registrar is requested just before its plugin registers, not all up front.
    plugin.register_with_registrar(registry->GetRegistrarForPlugin(name));
  }
}
