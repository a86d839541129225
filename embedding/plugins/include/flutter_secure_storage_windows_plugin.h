// Secure storage plugin (flutter_secure_storage_windows_plugin.dll).
//
// The host's plugin registrant calls the registration function once, with the
// registrar that the engine keeps for this plugin's name; the plugin lives
// until the engine shuts down.
#pragma once

#include "flutter_plugin_registrar.h"
#include "plugin_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

VELKO_PLUGIN_EXPORT void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif
