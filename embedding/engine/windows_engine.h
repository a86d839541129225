// WindowsEngine: the engine behind flutter_windows.dll.
//
// Created from the host's engine properties, it resolves the project's paths
// against the executable's folder, checks the project's files and reads the
// Dart-side program (data\app.so, a channel script; see channel_script.h).
// A view controller then runs it in a view:
//
//   std::unique_ptr<WindowsEngine> engine = WindowsEngine::Create(properties);
//   if (!engine) ...;                       // reason on standard error
//   engine->Run(view.get());                // first frame soon after
//   ...
//   engine->Shutdown();                     // plugins go, then the view
//
// The engine owns the messenger and one registrar per plugin name. Frames come
// from the view; after each one the engine calls the next-frame callback (once)
// and, when the main window has become visible, starts the Dart-side program.
// For the program's window steps the engine acts on the main window as Windows
// would (SetWindowPos, WM_DPICHANGED, WM_FONTCHANGE, WM_ACTIVATE, ShowWindow),
// and for `live` it reads standard input through a LiveInput.
// Everything runs on the platform thread, the thread that created the engine;
// only the live input's reader has a thread of its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_messenger.h"
#include "engine_registrar.h"
#include "engine_view.h"
#include "flutter_windows.h"
#include "live_input.h"
#include "script_runner.h"

namespace velko_engine {

class WindowsEngine : public ScriptRunner::Host {
 public:
  // Null (with the reason on standard error) when the assets folder is not a
  // folder, the ICU data or the program file is missing, or the program cannot
  // be read.
  static std::unique_ptr<WindowsEngine> Create(
      const FlutterDesktopEngineProperties& properties);
  ~WindowsEngine() override;

  WindowsEngine(const WindowsEngine&) = delete;
  WindowsEngine& operator=(const WindowsEngine&) = delete;

  FlutterDesktopEngineRef ref() {
    return reinterpret_cast<FlutterDesktopEngineRef>(this);
  }
  static WindowsEngine* FromRef(FlutterDesktopEngineRef ref) {
    return reinterpret_cast<WindowsEngine*>(ref);
  }

  EngineMessenger* messenger() { return messenger_.get(); }
  // True once a view controller runs the engine (and owns it).
  bool running() const { return running_; }

  // Starts the engine in `view`, which must outlive Shutdown().
  void Run(EngineView* view);
  // Stops the Dart-side program and destroys the registrars (and with them
  // the plugins). Called before the view goes; later calls do nothing.
  void Shutdown();

  // The registrar of `plugin_name`, made on first request.
  FlutterDesktopPluginRegistrarRef GetRegistrar(const std::string& plugin_name);

  void SetNextFrameCallback(FlutterDesktopFrameCallback callback,
                            void* user_data);
  void ReloadSystemFonts();
  void ForceRedraw();
  bool HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                LPARAM lparam, LRESULT* result);

  // ScriptRunner::Host:
  void SendFromDart(const std::string& channel,
                    const std::vector<uint8_t>& message,
                    std::function<void(ScriptRunner::Reply)> on_done) override;
  void PostTask(std::function<void()> task) override;
  void StartTimer(uint32_t milliseconds, std::function<void()> task) override;
  ScriptRunner::WindowState MainWindowState() override;
  void CloseMainWindow() override;
  void QuitMessageLoop() override;
  void ActOnMainWindow(const ScriptStep& step) override;
  ScriptRunner::ViewState MainViewState() override;
  ScriptRunner::Focus FocusOwner() override;
  int FontReloads() override;
  void StartLiveInput() override;
  ScriptRunner::LiveLine ReadLiveLine() override;
  void Crash(CrashKind kind) override;
  void Freeze(uint32_t milliseconds) override;
  void PrintLine(const std::string& line) override;
  void ShowEntry(size_t index, const std::string& text) override;

 private:
  WindowsEngine() = default;

  void OnFramePainted();
  // Starts the Dart-side program once the main window is visible; until then
  // looks again every kVisibilityPoll milliseconds.
  void StartScriptWhenVisible();

  static constexpr uint32_t kVisibilityPoll = 20;

  std::wstring aot_library_path_;
  std::vector<std::string> arguments_;
  std::unique_ptr<ScriptRunner> runner_;
  std::unique_ptr<LiveInput> live_input_;
  int font_reloads_ = 0;
  // The main window's DPI as the last `dpi` step announced it; 0 until then
  // (the monitor's DPI).
  int window_dpi_ = 0;
  std::unique_ptr<EngineMessenger> messenger_;
  std::map<std::string, std::unique_ptr<EngineRegistrar>> registrars_;
  std::vector<std::string> registrar_order_;  // names in creation order
  EngineView* view_ = nullptr;
  bool running_ = false;
  bool shut_down_ = false;
  bool visibility_poll_pending_ = false;

  FlutterDesktopFrameCallback next_frame_callback_ = nullptr;
  void* next_frame_user_data_ = nullptr;

  // Cleared when the engine is destroyed; callbacks that may end the engine
  // check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velko_engine
