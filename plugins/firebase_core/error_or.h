// ErrorOr<T>: the result of a host operation that returns a value — either a
// value of type T or a FlutterError.
//
// Example:
//   void Answer(std::function<void(ErrorOr<CoreFirebaseOptions>)> result) {
//     if (!loaded) return result(FlutterError("unavailable", "no options"));
//     result(CoreFirebaseOptions("key", "id", "sender", "project"));
//   }
//   ...
//   if (reply.has_error()) Report(reply.error());
//   else Use(std::move(reply).TakeValue());
#pragma once

#include <utility>
#include <variant>

#include "plugins/firebase_core/flutter_error.h"

namespace firebase_core {

template <typename T>
class ErrorOr {
 public:
  ErrorOr(const T& value) : v_(value) {}
  ErrorOr(T&& value) : v_(std::move(value)) {}
  ErrorOr(const FlutterError& error) : v_(error) {}
  ErrorOr(FlutterError&& error) : v_(std::move(error)) {}

  bool has_error() const { return std::holds_alternative<FlutterError>(v_); }

  // REQUIRES: !has_error().
  const T& value() const { return std::get<T>(v_); }
  // REQUIRES: has_error().
  const FlutterError& error() const { return std::get<FlutterError>(v_); }

  // Moves the value out. REQUIRES: !has_error().
  T TakeValue() && { return std::get<T>(std::move(v_)); }

 private:
  std::variant<T, FlutterError> v_;
};

}  // namespace firebase_core
