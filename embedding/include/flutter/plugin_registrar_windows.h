// The registrar wrapper that Windows plugins ask for: a PluginRegistrar for one
// registrar handle (see plugin_registrar.h for ownership and lifetime).
#pragma once

#include "flutter_plugin_registrar.h"
#include "plugin_registrar.h"

namespace flutter {

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(
      FlutterDesktopPluginRegistrarRef core_registrar)
      : PluginRegistrar(core_registrar) {}
  ~PluginRegistrarWindows() override = default;

  PluginRegistrarWindows(const PluginRegistrarWindows&) = delete;
  PluginRegistrarWindows& operator=(const PluginRegistrarWindows&) = delete;
};

}  // namespace flutter
