// PluginRegistry: where plugins get their registrar.
//
// A host's plugin registrant asks the registry for the registrar of each plugin
// by a fixed name and hands the handle to that plugin's registration function:
//
//   void RegisterAllPlugins(flutter::PluginRegistry* registry) {
//     SomePluginRegisterWithRegistrar(
//         registry->GetRegistrarForPlugin("SomePlugin"));
//   }
#pragma once

#include <string>

#include "flutter_plugin_registrar.h"

namespace flutter {

class PluginRegistry {
 public:
  PluginRegistry() = default;
  virtual ~PluginRegistry() = default;

  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // The registrar of `plugin_name`: the same handle for the same name while
  // the engine lives; null (with a message on standard error) when there is no
  // running engine.
  virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(
      const std::string& plugin_name) = 0;
};

}  // namespace flutter
