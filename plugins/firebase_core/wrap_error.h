// The error envelopes of the plugin's channel replies.
//
// Every reply on a plugin channel is a list: one item on success, three on
// error. WrapError builds the three-item form.
//
// Example:
//   reply(WrapError("app_name_arg unexpectedly null."));
//   // ["app_name_arg unexpectedly null.", "Error", null]
//   reply(WrapError(FlutterError("code", "message")));
//   // ["code", "message", null]
#pragma once

#include <string_view>

#include "flutter/encodable_value.h"
#include "plugins/firebase_core/flutter_error.h"

namespace firebase_core {

// [description, "Error", null]
flutter::EncodableValue WrapError(std::string_view description);

// [code, message, details]
flutter::EncodableValue WrapError(const FlutterError& error);

}  // namespace firebase_core
