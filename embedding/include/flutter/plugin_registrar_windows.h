// The registrar wrapper that Windows plugins ask for: a PluginRegistrar for one
// registrar handle (see plugin_registrar.h for ownership and lifetime).
#pragma once

#include <memory>

#include "flutter_plugin_registrar.h"
#include "plugin_registrar.h"

namespace flutter {

class FlutterView;

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(
      FlutterDesktopPluginRegistrarRef core_registrar)
      : PluginRegistrar(core_registrar) {}
  ~PluginRegistrarWindows() override = default;

  PluginRegistrarWindows(const PluginRegistrarWindows&) = delete;
  PluginRegistrarWindows& operator=(const PluginRegistrarWindows&) = delete;

  // The view of the registrar's engine, or null when it has none. Windows
  // only (defined with the engine classes over flutter_windows.dll).
  FlutterView* GetView();

 private:
  std::shared_ptr<FlutterView> view_;  // made on the first GetView()
};

}  // namespace flutter
