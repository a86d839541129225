#include "flutter_window.h"

#include <utility>

#include "crash_reports_channel.h"
#include "plugin_registrant.h"
#include "startup_trace.h"

FlutterWindow::FlutterWindow(const flutter::EngineProject& project)
    : project_(project) {}

FlutterWindow::~FlutterWindow() {
  // The base destructor only reaches the base OnTeardown, so the engine is
  // shut down here while this object is still whole.
  view_controller_.reset();
}

bool FlutterWindow::OnWindowOpened() {
  if (!Win32Window::OnWindowOpened()) return false;
  TraceStartupPhase("window created");

  // The client area of the window as already scaled for the monitor's DPI.
  const RECT frame = ClientArea();
  view_controller_ = std::make_unique<flutter::FlutterViewController>(
      frame.right - frame.left, frame.bottom - frame.top, project_);
  // Without an engine or a view the embedding has already said why; the
  // half-made controller stays until teardown.
  if (view_controller_->engine() == nullptr ||
      view_controller_->view() == nullptr) {
    return false;
  }
  TraceStartupPhase("engine created");

  RegisterAllPlugins(view_controller_->engine());
  RegisterCrashReportsChannel(view_controller_->engine()->messenger());
  if (channels_callback_) {
    channels_callback_(view_controller_->engine()->messenger());
  }
  TraceStartupPhase("plugins registered");
  AttachContent(view_controller_->view()->GetNativeWindow());

  // !!! Order matters: the callback goes in before the forced redraw, so a
  // frame always completes after it is in place and the window is shown even
  // when the engine finished its first frame before this point.
  FlutterWindow* window = this;
  view_controller_->engine()->SetNextFrameCallback([window]() {
    window->ShowNormal();
    TraceStartupPhase("first frame");
    if (window->first_frame_callback_) {
      std::function<void()> callback = std::move(window->first_frame_callback_);
      window->first_frame_callback_ = nullptr;
      callback();
    }
  });
  view_controller_->ForceRedraw();
  return true;
}

LRESULT FlutterWindow::HandleMessage(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
  // The engine sees every message first; what it handles goes no further.
  if (view_controller_ != nullptr) {
    std::optional<LRESULT> result = view_controller_->HandleTopLevelWindowProc(
        window, message, wparam, lparam);
    if (result) return *result;
  }

  // A controller whose engine failed to start stays until teardown; it has
  // no fonts to reload.
  if (message == WM_FONTCHANGE && view_controller_ != nullptr &&
      view_controller_->engine() != nullptr) {
    view_controller_->engine()->ReloadSystemFonts();
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void FlutterWindow::OnTeardown() {
  // Empty the field before destroying the controller: the engine's shutdown
  // may deliver messages to this window, which must find no controller.
  if (view_controller_ != nullptr) {
    std::unique_ptr<flutter::FlutterViewController> controller =
        std::move(view_controller_);
    controller.reset();
  }
  Win32Window::OnTeardown();
}
