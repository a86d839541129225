// URL launcher plugin library.
//
// The stand-in registers no channels: the Dart side of this application never
// calls it. It is a real plugin object all the same, owned by its registrar
// and destroyed when the engine shuts down.
#include "url_launcher_windows_plugin.h"

#include <memory>

#include "flutter/plugin_registrar_windows.h"

namespace {

class UrlLauncherWindowsPlugin : public flutter::Plugin {
 public:
  UrlLauncherWindowsPlugin() = default;
  ~UrlLauncherWindowsPlugin() override = default;

  UrlLauncherWindowsPlugin(const UrlLauncherWindowsPlugin&) = delete;
  UrlLauncherWindowsPlugin& operator=(const UrlLauncherWindowsPlugin&) = delete;
};

}  // namespace

void UrlLauncherWindowsRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr) return;
  flutter::PluginRegistrarManager::GetInstance()
      ->GetRegistrar<flutter::PluginRegistrarWindows>(registrar)
      ->AddPlugin(std::make_unique<UrlLauncherWindowsPlugin>());
}
