// FlutterView: the engine's view, a child window that the engine paints.
//
// Owned by a FlutterViewController; the host re-parents GetNativeWindow() into
// its own window and sizes it to the client area.
#pragma once

#include <windows.h>

#include "flutter_windows.h"

namespace flutter {

class FlutterView {
 public:
  explicit FlutterView(FlutterDesktopViewRef view) : view_(view) {}

  FlutterView(const FlutterView&) = delete;
  FlutterView& operator=(const FlutterView&) = delete;

  // The view's child window.
  HWND GetNativeWindow() const { return FlutterDesktopViewGetHWND(view_); }

 private:
  FlutterDesktopViewRef view_;
};

}  // namespace flutter
