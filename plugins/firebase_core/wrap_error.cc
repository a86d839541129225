/*
 * Builds the three-item error lists, either from a plain description or from a FlutterError.
 */
#include "plugins/firebase_core/wrap_error.h"

#include <string>

namespace firebase_core {

using flutter::EncodableList;
using flutter::EncodableValue;

EncodableValue WrapError(std::string_view description) {
  // The text is copied into a string, so the result does not depend on the caller's buffer; the
  // default-constructed last item is null.
  return EncodableValue(EncodableList{EncodableValue(std::string(description)),
                                      EncodableValue("Error"),
                                      EncodableValue()});
}

EncodableValue WrapError(const FlutterError& error) {
  return EncodableValue(EncodableList{EncodableValue(error.code()),
                                      EncodableValue(error.message()),
                                      error.details()});
}

}  // namespace firebase_core
