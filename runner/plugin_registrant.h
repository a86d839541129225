// The program's plugin registrant: the one place that knows which platform
// plugins the Dart side uses.
//
//   RegisterAllPlugins(controller->engine());  // once, before the view shows
#pragma once

#include <flutter/plugin_registry.h>

// Hands each plugin its registrar from `registry`, in a fixed order: the
// Firebase core plugin first, the URL launcher last. Examines no result.
void RegisterAllPlugins(flutter::PluginRegistry* registry);
