// A plugin registrar on a TestMessenger, for registering plugins through their
// C entry points in unit tests.
//
// Example:
//   flutter::testing::TestMessenger messenger;
//   flutter::testing::TestRegistrar registrar(&messenger, "MyPlugin");
//   MyPluginRegisterWithRegistrar(registrar.ref());
//   ... messenger.Deliver(...) ...
//   registrar.Destroy();  // the engine shuts down: the plugin is destroyed
#pragma once

#include <memory>
#include <string>

#include "engine_registrar.h"
#include "flutter_plugin_registrar.h"
#include "test_messenger.h"

namespace flutter {
namespace testing {

class TestRegistrar {
 public:
  // `messenger` must outlive the registrar.
  TestRegistrar(TestMessenger* messenger, const std::string& plugin_name)
      : registrar_(std::make_unique<velko_engine::EngineRegistrar>(
            messenger->engine(), plugin_name)) {}

  // The handle; null after Destroy().
  FlutterDesktopPluginRegistrarRef ref() {
    return registrar_ ? registrar_->ref() : nullptr;
  }

  // Destroys the registrar as an engine shutdown would: its destruction
  // handler runs, which destroys the client wrapper and its plugins.
  void Destroy() { registrar_.reset(); }
  bool destroyed() const { return registrar_ == nullptr; }

 private:
  std::unique_ptr<velko_engine::EngineRegistrar> registrar_;
};

}  // namespace testing
}  // namespace flutter
