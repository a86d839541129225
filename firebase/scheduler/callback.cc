/*
 * Takes over a callable at construction and invokes that same stored callable on each Run, so
 * repeating requests can reuse one object.
 */
#include "firebase/scheduler/callback.h"

#include <utility>

#include "firebase/log/log.h"

namespace firebase {
namespace callback {

CallbackStdFunction::CallbackStdFunction(std::function<void()> function)
    : function_(std::move(function)) {}

CallbackStdFunction::~CallbackStdFunction() = default;

void CallbackStdFunction::Run() {
  // Calling an empty std::function throws std::bad_function_call, which nothing on the worker
  // thread would catch.
  if (!function_) {
    LogAssert("function_ != nullptr");
    return;
  }
  function_();
}

}  // namespace callback
}  // namespace firebase
