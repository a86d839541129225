// Local notification plugin library.
//
// The stand-in registers no channels: the Dart side of this application never
// calls it. It is a real plugin object all the same, owned by its registrar
// and destroyed when the engine shuts down.
#include "local_notifier_plugin.h"

#include <memory>

#include "flutter/plugin_registrar_windows.h"

namespace {

class LocalNotifierPlugin : public flutter::Plugin {
 public:
  LocalNotifierPlugin() = default;
  ~LocalNotifierPlugin() override = default;

  LocalNotifierPlugin(const LocalNotifierPlugin&) = delete;
  LocalNotifierPlugin& operator=(const LocalNotifierPlugin&) = delete;
};

}  // namespace

void LocalNotifierPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr) return;
  flutter::PluginRegistrarManager::GetInstance()
      ->GetRegistrar<flutter::PluginRegistrarWindows>(registrar)
      ->AddPlugin(std::make_unique<LocalNotifierPlugin>());
}
