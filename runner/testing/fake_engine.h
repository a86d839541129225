// A stand-in for flutter_windows.dll in the host's unit tests.
//
// Implements the engine's C interface in-process, with a real child window as
// the view, and records what the host asked of it, so a test can check the
// order of plugin registration, the engine's first look at window messages,
// frames and shutdown without a running engine:
//
//   fake_engine::Reset();
//   fake_engine::State().dpi = 120;
//   FlutterWindow window(project);
//   window.OpenWindow(L"t", {10, 10}, {400, 300});
//   fake_engine::PaintFrame();  // runs the next-frame callback, once
//
// Single-threaded, like the host.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace fake_engine {

struct EngineState {
  // Settings of the next engine and of the monitor DPI query.
  UINT dpi = 96;
  bool fail_engine_creation = false;
  // A message the engine's top-level hook reports as handled, with its result.
  UINT handled_message = 0;
  LRESULT handled_result = 0;

  // What happened.
  int controllers_created = 0;
  int controllers_destroyed = 0;
  int redraws = 0;
  int font_reloads = 0;
  int hook_calls = 0;
  std::vector<std::string> registrar_requests;  // names, in call order
  std::vector<UINT> hooked_messages;
  HWND view_window = nullptr;

  // One entry per call of a plugin's registration function.
  struct PluginRegistration {
    std::string plugin;  // the registration function's plugin
    void* registrar;
    HWND view_parent;  // the view's parent at that moment
  };
  std::vector<PluginRegistration> plugin_registrations;
};

EngineState& State();

// Forgets everything (destroys a view window that is left).
void Reset();

// Paints a frame: runs and drops the pending next-frame callback, if any.
// Returns whether there was one.
bool PaintFrame();

// The registrar handle the engine hands out for `name` (stable per name).
void* RegistrarFor(const std::string& name);

}  // namespace fake_engine
