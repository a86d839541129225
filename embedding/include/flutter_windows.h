// C interface of flutter_windows.dll: the engine, its view and the host hooks.
//
// A host describes what to run in FlutterDesktopEngineProperties, creates the
// engine, then hands it to a view controller, which starts it and owns it from
// then on:
//
//   FlutterDesktopEngineProperties properties = {};
//   properties.assets_path = L"data\\flutter_assets";
//   properties.icu_data_path = L"data\\icudtl.dat";
//   properties.aot_library_path = L"data\\app.so";
//   FlutterDesktopEngineRef engine = FlutterDesktopEngineCreate(&properties);
//   FlutterDesktopViewControllerRef controller =
//       FlutterDesktopViewControllerCreate(width, height, engine);
//   HWND child = FlutterDesktopViewGetHWND(
//       FlutterDesktopViewControllerGetView(controller));
//   ...
//   FlutterDesktopViewControllerDestroy(controller);  // engine and plugins too
//
// Relative paths are resolved against the folder of the running executable.
// Creation fails (null) when the assets folder is not a folder or the ICU data
// file or the AOT library is missing.
//
// Every function must be called on the thread that created the view controller
// (the platform thread); channel messages, replies and the next-frame callback
// are delivered on that thread through its message loop.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;
typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;

// What the engine runs. All strings are read during FlutterDesktopEngineCreate
// and not kept.
typedef struct {
  // Folder of the application's assets (UTF-16, relative or absolute).
  const wchar_t* assets_path;
  // ICU data file (UTF-16, relative or absolute).
  const wchar_t* icu_data_path;
  // The compiled Dart program (UTF-16, relative or absolute).
  const wchar_t* aot_library_path;
  // Name of the Dart entry point; null or empty for the default ("main").
  const char* dart_entrypoint;
  // Arguments handed to the Dart entry point: `dart_entrypoint_argc` UTF-8
  // strings, NUL-terminated.
  int dart_entrypoint_argc;
  const char** dart_entrypoint_argv;
  // Which graphics adapter to prefer: 0 no preference, 1 low power.
  int32_t gpu_preference;
  // Where the UI work runs: 0 the engine's choice, 1 its own thread,
  // 2 the platform thread.
  int32_t ui_thread_policy;
  // Upper limit of frames per second; 0 for the display's rate.
  int32_t max_frame_rate;
} FlutterDesktopEngineProperties;

// Creates an engine that is not running yet, or returns null (with the reason
// on standard error) when the project's files are missing.
FLUTTER_EXPORT FlutterDesktopEngineRef
FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* properties);

// Destroys an engine that was never handed to a view controller. Returns true
// when the engine was destroyed.
FLUTTER_EXPORT bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);

// Creates the view (a child window of the given client size) and starts
// `engine` in it; the controller owns the engine from then on, also when
// creation fails (null; the engine is then destroyed).
FLUTTER_EXPORT FlutterDesktopViewControllerRef
FlutterDesktopViewControllerCreate(int width, int height,
                                   FlutterDesktopEngineRef engine);

// Shuts down the view, the engine and, with the engine, every registrar and
// the plugins it holds. A null controller is ignored.
FLUTTER_EXPORT void FlutterDesktopViewControllerDestroy(
    FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(
    FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT FlutterDesktopViewRef
FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);

// Schedules a new frame, also when nothing changed.
FLUTTER_EXPORT void FlutterDesktopViewControllerForceRedraw(
    FlutterDesktopViewControllerRef controller);

// Gives the engine the first look at a message of the top-level window that
// hosts the view. Returns true when the engine handled the message; `result`
// then holds the value the window procedure must return. The engine handles
// WM_SYSCOLORCHANGE (it repaints with the new colours; result 0) and lets every
// other message through.
FLUTTER_EXPORT bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND hwnd, UINT message,
    WPARAM wparam, LPARAM lparam, LRESULT* result);

// The view's child window.
FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

typedef void (*FlutterDesktopFrameCallback)(void* user_data);

// `callback` is called once, on the platform thread, after the next frame has
// been painted, and then dropped. A later call replaces an earlier callback
// that has not run yet; a null callback clears it.
FLUTTER_EXPORT void FlutterDesktopEngineSetNextFrameCallback(
    FlutterDesktopEngineRef engine, FlutterDesktopFrameCallback callback,
    void* user_data);

// Re-reads the system fonts and redraws.
FLUTTER_EXPORT void FlutterDesktopEngineReloadSystemFonts(
    FlutterDesktopEngineRef engine);

// The engine's messenger, valid as long as the engine.
FLUTTER_EXPORT FlutterDesktopMessengerRef
FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine);

// The registrar of the plugin named `plugin_name`: the same handle for the same
// name for the engine's lifetime. With a null engine, returns null and writes
// "Cannot get plugin registrar on an engine that isn't running; call Run
// first." to standard error.
FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef
FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                       const char* plugin_name);

// The view of the engine that owns `registrar` (null when it has none).
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar);

// DPI of a monitor (96 = 100 %); 96 when the system cannot tell.
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);

// Makes the engine's own output follow the process's standard streams after
// the host has reopened them (for example on a new console).
FLUTTER_EXPORT void FlutterDesktopResyncOutputStreams(void);

#if defined(__cplusplus)
}  // extern "C"
#endif
