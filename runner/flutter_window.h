// FlutterWindow: the program's main window, a Win32Window whose content is the
// Flutter view.
//
// When its native window exists it starts the engine and the view for its
// project, registers the plugins, makes the view its child and shows itself
// once the engine has painted a frame. While the view exists, the engine gets
// the first look at every message of the window; the engine is shut down when
// the native window goes away.
//
//   FlutterWindow window(project);
//   if (!window.OpenWindow(L"VELKO", {10, 10}, {1280, 720})) return 1;
//
// Runs on the thread of the message loop, like every Win32Window.
#pragma once

#include <flutter/engine_project.h>
#include <flutter/flutter_view_controller.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <utility>

#include "win32_window.h"

class FlutterWindow : public Win32Window {
 public:
  // Keeps its own copy of `project`.
  explicit FlutterWindow(const flutter::EngineProject& project);
  ~FlutterWindow() override;

  // Runs `callback` once, right after the first frame is shown. Set it before
  // OpenWindow.
  void SetFirstFrameCallback(std::function<void()> callback) {
    first_frame_callback_ = std::move(callback);
  }

  // Runs `callback` with the engine's messenger once the plugins are
  // registered, for the channels of the entry point's own. Set it before
  // OpenWindow.
  void SetChannelsCallback(
      std::function<void(flutter::BinaryMessenger*)> callback) {
    channels_callback_ = std::move(callback);
  }

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam,
                        LPARAM lparam) override;
  bool OnWindowOpened() override;
  void OnTeardown() override;

 private:
  flutter::EngineProject project_;
  std::unique_ptr<flutter::FlutterViewController> view_controller_;
  std::function<void()> first_frame_callback_;
  std::function<void(flutter::BinaryMessenger*)> channels_callback_;
};
