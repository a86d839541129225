// The engine's plugin registrar: the portable core behind
// flutter_plugin_registrar.h.
//
// The engine keeps one EngineRegistrar per plugin name and owns it. A registrar
// gives its plugin the engine's messenger and stores the plugin's destruction
// handler, which its destructor calls once (the client wrapper destroys the
// plugin there), while the messenger is still alive. So an engine destroys its
// registrars before its messenger.
//
// The view is an opaque pointer for the platform's view object (the Windows
// engine stores its view there); the portable core never looks at it.
//
// Example:
//   velko_engine::EngineMessenger messenger;
//   auto registrar = std::make_unique<velko_engine::EngineRegistrar>(
//       &messenger, "MyPlugin");
//   MyPluginRegisterWithRegistrar(registrar->ref());
//   registrar.reset();  // the plugin is destroyed here
#pragma once

#include <string>

#include "engine_messenger.h"
#include "flutter_plugin_registrar.h"

namespace velko_engine {

class EngineRegistrar {
 public:
  // `messenger` must outlive the registrar.
  EngineRegistrar(EngineMessenger* messenger, std::string plugin_name);
  // Calls the destruction handler, if one was set.
  ~EngineRegistrar();

  EngineRegistrar(const EngineRegistrar&) = delete;
  EngineRegistrar& operator=(const EngineRegistrar&) = delete;

  FlutterDesktopPluginRegistrarRef ref() {
    return reinterpret_cast<FlutterDesktopPluginRegistrarRef>(this);
  }
  static EngineRegistrar* FromRef(FlutterDesktopPluginRegistrarRef ref) {
    return reinterpret_cast<EngineRegistrar*>(ref);
  }

  EngineMessenger* messenger() const { return messenger_; }
  const std::string& plugin_name() const { return plugin_name_; }

  // Replaces the handler; null removes it.
  void SetDestructionHandler(FlutterDesktopOnPluginRegistrarDestroyed handler) {
    destruction_handler_ = handler;
  }

  void set_view(void* view) { view_ = view; }
  void* view() const { return view_; }

 private:
  EngineMessenger* const messenger_;
  const std::string plugin_name_;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler_ = nullptr;
  void* view_ = nullptr;
};

}  // namespace velko_engine
