// The C entry point of the Firebase core plugin.
//
// The host's plugin registrant calls it once, with the registrar that the
// engine keeps under the name "FirebaseCorePluginCApi":
//
//   FirebaseCorePluginCApiRegisterWithRegistrar(
//       engine->GetRegistrarForPlugin("FirebaseCorePluginCApi"));
//
// It binds the plugin's six channels on the engine's messenger, hands the
// plugin to the registrar (which destroys it when the engine shuts down) and
// registers "flutter-fire-core" at "3.15.2" with the app layer's library
// registry. On Windows the executable exports this function, and only it.
#pragma once

#include "flutter_plugin_registrar.h"

#if defined(_WIN32) && defined(FIREBASE_CORE_PLUGIN_IMPLEMENTATION)
#define FIREBASE_CORE_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FIREBASE_CORE_PLUGIN_EXPORT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FIREBASE_CORE_PLUGIN_EXPORT void FirebaseCorePluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif
