// FlutterViewController: an engine running in a view of a given size.
//
// The host's window creates one when its native window exists, attaches
// view()->GetNativeWindow() as its child and offers every message of its
// top-level window to HandleTopLevelWindowProc first:
//
//   auto controller = std::make_unique<flutter::FlutterViewController>(
//       width, height, project);
//   if (!controller->engine() || !controller->view()) return false;
//   ...
//   if (auto result = controller->HandleTopLevelWindowProc(hwnd, msg, wp, lp))
//     return *result;
//
// When the engine or the view cannot be created, "Failed to create view
// controller." goes to standard error and engine() and view() are null.
// Destroying the controller shuts down the view, the engine and its plugins.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>

#include "engine_project.h"
#include "flutter_engine.h"
#include "flutter_view.h"
#include "flutter_windows.h"

namespace flutter {

class FlutterViewController {
 public:
  FlutterViewController(int width, int height, const EngineProject& project);
  virtual ~FlutterViewController();

  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;

  // The engine and the view; both null when creation failed.
  FlutterEngine* engine() const { return engine_.get(); }
  FlutterView* view() const { return view_.get(); }

  // The engine's answer for a message of the top-level window, or nothing when
  // the window's own handling is to run.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND hwnd, UINT message,
                                                  WPARAM wparam, LPARAM lparam);

  // Schedules a new frame.
  void ForceRedraw();

 private:
  FlutterDesktopViewControllerRef controller_ = nullptr;
  std::unique_ptr<FlutterEngine> engine_;
  std::unique_ptr<FlutterView> view_;
};

}  // namespace flutter
