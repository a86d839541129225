// The four plugins' registration functions, recording each call for the
// host's unit tests instead of registering anything.
#include <flutter_plugin_registrar.h>
#include <windows.h>

#include "fake_engine.h"

namespace {

// Takes down the view's parent at the moment of the call, so a test can tell whether the host had
// adopted the view before it registered plugins. With no view the parent is null.
void Record(const char* plugin, FlutterDesktopPluginRegistrarRef registrar) {
  HWND view = fake_engine::State().view_window;
  fake_engine::State().plugin_registrations.push_back(
      {plugin, registrar,
       view != nullptr ? GetAncestor(view, GA_PARENT) : nullptr});
}

}  // namespace

extern "C" {

// C linkage keeps the plain symbol name, so code that calls the real plugin's function links to
// this one.
void FirebaseCorePluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  Record("FirebaseCorePluginCApi", registrar);
}

void FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  Record("FlutterSecureStorageWindowsPlugin", registrar);
}

void LocalNotifierPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  Record("LocalNotifierPlugin", registrar);
}

// The registrar is stored but not dereferenced, so a null one is recorded as well.
void UrlLauncherWindowsRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  Record("UrlLauncherWindows", registrar);
}

}  // extern "C"
