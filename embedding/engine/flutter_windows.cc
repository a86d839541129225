// The C interface of flutter_windows.dll (see flutter_windows.h) over the
// engine, its view and the portable message core.
#include "flutter_windows.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "engine_registrar.h"
#include "engine_view.h"
#include "windows_engine.h"

namespace velko_engine {
namespace {

// A running engine and its view. The view outlives the engine's shutdown (the
// plugins may still look at it) and goes before the engine object.
struct ViewController {
  std::unique_ptr<WindowsEngine> engine;
  std::unique_ptr<EngineView> view;

  ~ViewController() {
    engine->Shutdown();
    view.reset();
    engine.reset();
  }

  FlutterDesktopViewControllerRef ref() {
    return reinterpret_cast<FlutterDesktopViewControllerRef>(this);
  }
  static ViewController* FromRef(FlutterDesktopViewControllerRef ref) {
    return reinterpret_cast<ViewController*>(ref);
  }
};

EngineView* ViewFromRef(FlutterDesktopViewRef ref) {
  return reinterpret_cast<EngineView*>(ref);
}
FlutterDesktopViewRef RefFromView(EngineView* view) {
  return reinterpret_cast<FlutterDesktopViewRef>(view);
}

}  // namespace
}  // namespace velko_engine

using velko_engine::EngineRegistrar;
using velko_engine::EngineView;
using velko_engine::ViewController;
using velko_engine::WindowsEngine;

FlutterDesktopEngineRef FlutterDesktopEngineCreate(
    const FlutterDesktopEngineProperties* properties) {
  if (properties == nullptr) return nullptr;
  std::unique_ptr<WindowsEngine> engine = WindowsEngine::Create(*properties);
  return engine ? engine.release()->ref() : nullptr;
}

bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return false;
  WindowsEngine* windows_engine = WindowsEngine::FromRef(engine);
  // A running engine belongs to its view controller.
  if (windows_engine->running()) return false;
  delete windows_engine;
  return true;
}

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(
    int width, int height, FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return nullptr;
  std::unique_ptr<WindowsEngine> owned(WindowsEngine::FromRef(engine));
  if (owned->running()) {
    // Already somebody else's.
    [[maybe_unused]] WindowsEngine* const running = owned.release();
    return nullptr;
  }
  std::unique_ptr<EngineView> view = EngineView::Create(width, height);
  if (!view) {
    std::fputs("Engine: cannot create the view window\n", stderr);
    std::fflush(stderr);
    return nullptr;
  }
  auto controller = std::make_unique<ViewController>();
  controller->engine = std::move(owned);
  controller->view = std::move(view);
  controller->engine->Run(controller->view.get());
  return controller.release()->ref();
}

void FlutterDesktopViewControllerDestroy(
    FlutterDesktopViewControllerRef controller) {
  delete ViewController::FromRef(controller);
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(
    FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return nullptr;
  return ViewController::FromRef(controller)->engine->ref();
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return nullptr;
  return velko_engine::RefFromView(
      ViewController::FromRef(controller)->view.get());
}

void FlutterDesktopViewControllerForceRedraw(
    FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  ViewController::FromRef(controller)->engine->ForceRedraw();
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND hwnd, UINT message,
    WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (controller == nullptr || result == nullptr) return false;
  return ViewController::FromRef(controller)
      ->engine->HandleTopLevelWindowProc(hwnd, message, wparam, lparam, result);
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
  if (view == nullptr) return nullptr;
  return velko_engine::ViewFromRef(view)->hwnd();
}

void FlutterDesktopEngineSetNextFrameCallback(
    FlutterDesktopEngineRef engine, FlutterDesktopFrameCallback callback,
    void* user_data) {
  if (engine == nullptr) return;
  WindowsEngine::FromRef(engine)->SetNextFrameCallback(callback, user_data);
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return;
  WindowsEngine::FromRef(engine)->ReloadSystemFonts();
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(
    FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return nullptr;
  return WindowsEngine::FromRef(engine)->messenger()->ref();
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char* plugin_name) {
  if (engine == nullptr) {
    std::cerr << "Cannot get plugin registrar on an engine that isn't running; "
                 "call Run first."
              << std::endl;
    return nullptr;
  }
  if (plugin_name == nullptr) return nullptr;
  return WindowsEngine::FromRef(engine)->GetRegistrar(plugin_name);
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr) return nullptr;
  return velko_engine::RefFromView(
      static_cast<EngineView*>(EngineRegistrar::FromRef(registrar)->view()));
}

UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
  constexpr UINT kDefaultDpi = 96;
  // GetDpiForMonitor lives in shcore.dll, which older systems lack; the library
  // stays loaded for the life of the process. It comes from the system folder
  // only, never from the program's folder or the current directory, where a
  // planted copy would run with the program's rights.
  using GetDpiForMonitorFunction =
      HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const GetDpiForMonitorFunction get_dpi_for_monitor = [] {
    HMODULE shcore =
        LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shcore == nullptr) return GetDpiForMonitorFunction(nullptr);
    return reinterpret_cast<GetDpiForMonitorFunction>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  if (get_dpi_for_monitor == nullptr || monitor == nullptr) return kDefaultDpi;
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
  if (FAILED(get_dpi_for_monitor(monitor, kEffectiveDpi, &dpi_x, &dpi_y)) ||
      dpi_x == 0) {
    return kDefaultDpi;
  }
  return dpi_x;
}

void FlutterDesktopResyncOutputStreams(void) {
  // The engine writes through the C runtime's standard files, which the host
  // has just reopened; its own C++ streams are re-bound to them and any error
  // state from before is cleared.
  std::fflush(stdout);
  std::fflush(stderr);
  std::ios::sync_with_stdio(true);
  std::cout.clear();
  std::cerr.clear();
  std::clog.clear();
}
