// The Windows-only part of PluginRegistrarWindows: its engine's view.
#include "flutter/plugin_registrar_windows.h"

#include "flutter/flutter_view.h"

namespace flutter {

FlutterView* PluginRegistrarWindows::GetView() {
  if (!view_) {
    FlutterDesktopViewRef view =
        FlutterDesktopPluginRegistrarGetView(registrar());
    if (view == nullptr) return nullptr;
    view_ = std::make_shared<FlutterView>(view);
  }
  return view_.get();
}

}  // namespace flutter
