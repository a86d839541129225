#include "plugins/firebase_core/firebase_core_plugin_c_api.h"

#include "firebase/app/library_registry.h"
#include "flutter/plugin_registrar.h"
#include "flutter/plugin_registrar_windows.h"
#include "plugins/firebase_core/firebase_core_plugin.h"

void FirebaseCorePluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  using firebase_core::FirebaseCorePlugin;
  // No registrar means no running engine: there is nothing to bind to.
  if (registrar == nullptr) return;
  FirebaseCorePlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()
          ->GetRegistrar<flutter::PluginRegistrarWindows>(registrar));
  // After the channels are bound, as the user agent describes what is served.
  firebase::RegisterLibrary(FirebaseCorePlugin::kLibraryName,
                            FirebaseCorePlugin::kLibraryVersion, nullptr);
}
