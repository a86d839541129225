// FlutterError: an error reported to the Dart side of a channel.
//
// A host operation that fails hands one of these to its reply callback; the
// channel binding sends it as the three-item list [code, message, details].
//
// Example:
//   result(FlutterError("not-found", "No app named " + name));
#pragma once

#include <string>
#include <utility>

#include "flutter/encodable_value.h"

namespace firebase_core {

class FlutterError {
 public:
  explicit FlutterError(std::string code) : code_(std::move(code)) {}
  FlutterError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  FlutterError(std::string code, std::string message,
               flutter::EncodableValue details)
      : code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const flutter::EncodableValue& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  flutter::EncodableValue details_;
};

}  // namespace firebase_core
