// Secure storage plugin library.
//
// The stand-in registers no channels: the Dart side of this application never
// calls it. It is a real plugin object all the same, owned by its registrar
// and destroyed when the engine shuts down.
#include "flutter_secure_storage_windows_plugin.h"

#include <memory>

#include "flutter/plugin_registrar_windows.h"

namespace {

class FlutterSecureStorageWindowsPlugin : public flutter::Plugin {
 public:
  FlutterSecureStorageWindowsPlugin() = default;
  ~FlutterSecureStorageWindowsPlugin() override = default;

  FlutterSecureStorageWindowsPlugin(const FlutterSecureStorageWindowsPlugin&) =
      delete;
  FlutterSecureStorageWindowsPlugin& operator=(
      const FlutterSecureStorageWindowsPlugin&) = delete;
};

}  // namespace

void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr) return;
  flutter::PluginRegistrarManager::GetInstance()
      ->GetRegistrar<flutter::PluginRegistrarWindows>(registrar)
      ->AddPlugin(std::make_unique<FlutterSecureStorageWindowsPlugin>());
}
