#include "flutter/flutter_view_controller.h"

#include <iostream>

namespace flutter {

FlutterViewController::FlutterViewController(int width, int height,
                                             const EngineProject& project) {
  engine_ = std::make_unique<FlutterEngine>(project);
  if (engine_->engine_ != nullptr) {
    // The controller takes the engine over, also when it fails.
    controller_ = FlutterDesktopViewControllerCreate(
        width, height, engine_->RelinquishEngine());
  }
  if (controller_ == nullptr) {
    std::cerr << "Failed to create view controller." << std::endl;
    engine_.reset();
    return;
  }
  view_ = std::make_unique<FlutterView>(
      FlutterDesktopViewControllerGetView(controller_));
}

FlutterViewController::~FlutterViewController() {
  // The engine object goes first: its messenger unregisters its handlers while
  // the engine still runs. Destroying the controller then shuts down the view,
  // the engine and the plugins.
  engine_.reset();
  view_.reset();
  if (controller_ != nullptr) FlutterDesktopViewControllerDestroy(controller_);
}

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(
    HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (controller_ == nullptr) return std::nullopt;
  LRESULT result = 0;
  if (FlutterDesktopViewControllerHandleTopLevelWindowProc(
          controller_, hwnd, message, wparam, lparam, &result)) {
    return result;
  }
  return std::nullopt;
}

void FlutterViewController::ForceRedraw() {
  if (controller_ != nullptr)
    FlutterDesktopViewControllerForceRedraw(controller_);
}

}  // namespace flutter
