/*
 * Wraps a desktop engine handle together with the messenger that host code uses to reach it. The
 * constructor copies the project settings into a C structure and creates the engine; if that
 * fails, the handle and the messenger stay null. Ownership of the handle can pass to a caller,
 * after which this object still uses the engine but no longer destroys it.
 */
#include "flutter/flutter_engine.h"

#include <utility>
#include <vector>

#include "flutter/binary_messenger_impl.h"

namespace flutter {

FlutterEngine::FlutterEngine(const EngineProject& project) {
  // These pointers borrow the project's strings, and the array itself lasts only until the
  // constructor returns.
  std::vector<const char*> arguments;
  arguments.reserve(project.dart_entrypoint_arguments().size());
  for (const std::string& argument : project.dart_entrypoint_arguments()) {
    arguments.push_back(argument.c_str());
  }
  FlutterDesktopEngineProperties properties = {};
  properties.assets_path = project.assets_path().c_str();
  properties.icu_data_path = project.icu_data_path().c_str();
  properties.aot_library_path = project.aot_library_path().c_str();
  properties.dart_entrypoint = project.dart_entrypoint().c_str();
  properties.dart_entrypoint_argc = static_cast<int>(arguments.size());
  properties.dart_entrypoint_argv = arguments.data();
  properties.gpu_preference = project.gpu_preference();
  properties.ui_thread_policy = project.ui_thread_policy();
  properties.max_frame_rate = project.max_frame_rate();

  engine_ = FlutterDesktopEngineCreate(&properties);
  if (engine_ != nullptr) {
    messenger_ = std::make_unique<BinaryMessengerImpl>(
        FlutterDesktopEngineGetMessenger(engine_));
  }
}

FlutterEngine::~FlutterEngine() {
  // The messenger unregisters its handlers while the engine is still there.
  messenger_.reset();
  if (engine_ != nullptr && owns_engine_) FlutterDesktopEngineDestroy(engine_);
}

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(
    const std::string& plugin_name) {
  // Without an engine the call reports the problem on standard error.
  return FlutterDesktopEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

void FlutterEngine::ReloadSystemFonts() {
  if (engine_ != nullptr) FlutterDesktopEngineReloadSystemFonts(engine_);
}

void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
  if (engine_ == nullptr) return;
  // Stored before registering, since OnNextFrame takes the callable from here. A second call
  // replaces one still waiting, and an empty callable cancels it.
  next_frame_callback_ = std::move(callback);
  if (next_frame_callback_) {
    FlutterDesktopEngineSetNextFrameCallback(engine_,
                                             &FlutterEngine::OnNextFrame, this);
  } else {
    FlutterDesktopEngineSetNextFrameCallback(engine_, nullptr, nullptr);
  }
}

BinaryMessenger* FlutterEngine::messenger() { return messenger_.get(); }

FlutterDesktopEngineRef FlutterEngine::RelinquishEngine() {
  // The handle stays set, so this object must be destroyed before the new owner destroys the
  // engine.
  owns_engine_ = false;
  return engine_;
}

void FlutterEngine::OnNextFrame(void* user_data) {
  auto* self = static_cast<FlutterEngine*>(user_data);
  // Called once: the callable is dropped before it runs.
  std::function<void()> callback = std::move(self->next_frame_callback_);
  // A moved-from std::function has an unspecified value, hence the explicit reset. Doing it before
  // the call lets the callback request another frame without losing that request.
  self->next_frame_callback_ = nullptr;
  if (callback) callback();
}

}  // namespace flutter
