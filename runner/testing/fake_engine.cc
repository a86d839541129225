/*
 * Implements the Flutter engine's C functions over one shared record, which tests set up
 * beforehand and read afterwards. Creating a view controller makes its engine the current one, and
 * painting a frame or looking up a registrar works on that engine. Destroying the controller
 * deletes the engine with it. The record and the current engine are statics without a lock.
 */
#include "fake_engine.h"

#include <flutter_windows.h>

#include <iostream>
#include <map>
#include <memory>

// The engine, the view and the controller are one object in the fake.
struct FlutterDesktopEngine {
  // One slot only: setting another callback before the next frame replaces the pending one.
  FlutterDesktopFrameCallback next_frame = nullptr;
  void* next_frame_data = nullptr;
  // Each int exists for its address, which serves as the registrar handle and stays valid until
  // the engine is deleted.
  std::map<std::string, std::unique_ptr<int>> registrars;
};
struct FlutterDesktopViewController {
  FlutterDesktopEngine* engine;
  HWND view;
};

namespace fake_engine {
namespace {

// Set when a controller is created, not when the engine is; until then PaintFrame returns false
// and RegistrarFor null. Returned by reference so that callers can assign it.
FlutterDesktopEngine*& CurrentEngine() {
  static FlutterDesktopEngine* engine = nullptr;
  return engine;
}

}  // namespace

EngineState& State() {
  static EngineState state;
  return state;
}

void Reset() {
  if (State().view_window != nullptr && IsWindow(State().view_window)) {
    DestroyWindow(State().view_window);
  }
  State() = EngineState();
}

bool PaintFrame() {
  FlutterDesktopEngine* engine = CurrentEngine();
  if (engine == nullptr || engine->next_frame == nullptr) return false;
  // Copied out and cleared before the call, so that a callback which asks for another frame keeps
  // its new request.
  FlutterDesktopFrameCallback callback = engine->next_frame;
  void* data = engine->next_frame_data;
  engine->next_frame = nullptr;
  engine->next_frame_data = nullptr;
  callback(data);
  return true;
}

void* RegistrarFor(const std::string& name) {
  FlutterDesktopEngine* engine = CurrentEngine();
  if (engine == nullptr) return nullptr;
  // The first request for a name makes an empty entry, filled on the next line; later ones find
  // the same address.
  std::unique_ptr<int>& registrar = engine->registrars[name];
  if (!registrar) registrar = std::make_unique<int>(0);
  return registrar.get();
}

}  // namespace fake_engine

using fake_engine::State;

extern "C" {

FlutterDesktopEngineRef FlutterDesktopEngineCreate(
    const FlutterDesktopEngineProperties* /*properties*/) {
  if (State().fail_engine_creation) return nullptr;
  return new FlutterDesktopEngine();
}

// For an engine that no controller has taken over. After that the controller's destruction deletes
// it, and calling this too would delete it twice.
bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  delete engine;
  return true;
}

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(
    int width, int height, FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return nullptr;
  // A plain child window stands in for the engine's view; it waits under a
  // message-only parent until the host adopts it.
  HWND view = CreateWindowExW(0, L"STATIC", L"view", WS_CHILD | WS_VISIBLE, 0,
                              0, width, height, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ++State().controllers_created;
  State().view_window = view;
  fake_engine::CurrentEngine() = engine;
  return new FlutterDesktopViewController{engine, view};
}

void FlutterDesktopViewControllerDestroy(
    FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  ++State().controllers_destroyed;
  // As a child window, the view may already be gone along with the host's window that adopted it.
  if (IsWindow(controller->view)) DestroyWindow(controller->view);
  State().view_window = nullptr;
  // A controller created later may have made its own engine current; destroying the older one must
  // leave that in place.
  if (fake_engine::CurrentEngine() == controller->engine) {
    fake_engine::CurrentEngine() = nullptr;
  }
  delete controller->engine;
  delete controller;
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(
    FlutterDesktopViewControllerRef controller) {
  return controller->engine;
}

// The view handle is the controller's pointer under another type. FlutterDesktopViewGetHWND casts
// it back, so it is valid only while the controller lives.
FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller) {
  return reinterpret_cast<FlutterDesktopViewRef>(controller);
}

void FlutterDesktopViewControllerForceRedraw(
    FlutterDesktopViewControllerRef /*controller*/) {
  ++State().redraws;
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef /*controller*/, HWND /*hwnd*/, UINT message,
    WPARAM /*wparam*/, LPARAM /*lparam*/, LRESULT* result) {
  ++State().hook_calls;
  State().hooked_messages.push_back(message);
  // 0 stands for no message to handle, so message 0 itself cannot be reported as handled. `result`
  // is written only when this returns true.
  if (State().handled_message != 0 && message == State().handled_message) {
    *result = State().handled_result;
    return true;
  }
  return false;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
  return reinterpret_cast<FlutterDesktopViewController*>(view)->view;
}

void FlutterDesktopEngineSetNextFrameCallback(
    FlutterDesktopEngineRef engine, FlutterDesktopFrameCallback callback,
    void* user_data) {
  engine->next_frame = callback;
  engine->next_frame_data = user_data;
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef /*engine*/) {
  ++State().font_reloads;
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(
    FlutterDesktopEngineRef engine) {
  (void)engine;  // no channels in the host tests
  return nullptr;
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char* plugin_name) {
  // Recorded before the null check, so requests made without an engine show up in the list too.
  State().registrar_requests.push_back(plugin_name);
  if (engine == nullptr) {
    std::cerr << "Cannot get plugin registrar on an engine that isn't "
                 "running; call Run first."
              << std::endl;
    return nullptr;
  }
  // The lookup goes to the current engine, not to `engine`, so it gives null for an engine whose
  // controller has not been created yet.
  return static_cast<FlutterDesktopPluginRegistrarRef>(
      fake_engine::RegistrarFor(plugin_name));
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef /*registrar*/) {
  return nullptr;
}

// Every monitor reports the one DPI the test has set.
UINT FlutterDesktopGetDpiForMonitor(HMONITOR /*monitor*/) {
  return State().dpi;
}

void FlutterDesktopResyncOutputStreams(void) {}

}  // extern "C"
