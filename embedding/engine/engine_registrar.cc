/*
 * Runs the plugin's destruction handler when its registrar is destroyed, and implements the C
 * functions that reach a registrar through its opaque ref, both of which accept a null ref.
 */
#include "engine_registrar.h"

#include <utility>

namespace velko_engine {

EngineRegistrar::EngineRegistrar(EngineMessenger* messenger,
                                 std::string plugin_name)
    : messenger_(messenger), plugin_name_(std::move(plugin_name)) {}

EngineRegistrar::~EngineRegistrar() {
  // Cleared before the call, so the field is already null while the handler runs; the other
  // members still exist until this body ends.
  FlutterDesktopOnPluginRegistrarDestroyed handler = destruction_handler_;
  destruction_handler_ = nullptr;
  if (handler != nullptr) handler(ref());
}

}  // namespace velko_engine

using velko_engine::EngineRegistrar;

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr) return nullptr;
  return EngineRegistrar::FromRef(registrar)->messenger()->ref();
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar,
    FlutterDesktopOnPluginRegistrarDestroyed callback) {
  if (registrar == nullptr) return;
  EngineRegistrar::FromRef(registrar)->SetDestructionHandler(callback);
}
