// FlutterEngine: one engine instance, seen from the host and from plugins.
//
// A FlutterViewController creates its engine from an EngineProject and owns it;
// the host reaches it through FlutterViewController::engine():
//
//   flutter::FlutterEngine* engine = controller.engine();
//   RegisterAllPlugins(engine);  // as a flutter::PluginRegistry
//   engine->SetNextFrameCallback([window] { window->ShowNormal(); });
//
// All operations run on the platform thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine_project.h"
#include "flutter_windows.h"
#include "plugin_registry.h"

namespace flutter {

class BinaryMessenger;
class BinaryMessengerImpl;
class FlutterViewController;

class FlutterEngine : public PluginRegistry {
 public:
  // Creates an engine for `project`. When the project's files are missing the
  // object holds no engine: the reason is on standard error, messenger() is
  // null and GetRegistrarForPlugin() returns null.
  explicit FlutterEngine(const EngineProject& project);
  ~FlutterEngine() override;

  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  // PluginRegistry:
  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(
      const std::string& plugin_name) override;

  // Re-reads the system fonts (after WM_FONTCHANGE).
  void ReloadSystemFonts();

  // `callback` runs once after the next painted frame, then is dropped.
  void SetNextFrameCallback(std::function<void()> callback);

  // The engine's messenger, or null without an engine.
  BinaryMessenger* messenger();

 private:
  friend class FlutterViewController;

  // Hands the engine to a view controller: from then on the controller owns
  // it and this object only refers to it.
  FlutterDesktopEngineRef RelinquishEngine();

  static void OnNextFrame(void* user_data);

  FlutterDesktopEngineRef engine_ = nullptr;
  bool owns_engine_ = true;
  std::unique_ptr<BinaryMessengerImpl> messenger_;
  std::function<void()> next_frame_callback_;
};

}  // namespace flutter
