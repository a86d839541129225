/*
 * Converts a CoreInitializeResponse to and from its four-item list. Reading has one real path: the
 * copying overload hands a private copy to the moving one, which checks the length and passes
 * items in order to TakeListItem, stopping at the first one refused. Field positions are fixed by
 * both the writer and the switch, so the two must change together.
 */
#include "plugins/firebase_core/core_initialize_response.h"

#include <any>
#include <utility>
#include <variant>

namespace firebase_core {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

CoreInitializeResponse::CoreInitializeResponse(std::string name,
                                               CoreFirebaseOptions options,
                                               EncodableMap extra_values)
    : name_(std::move(name)),
      options_(std::move(options)),
      extra_values_(std::move(extra_values)) {}

EncodableList CoreInitializeResponse::ToEncodableList() const {
  EncodableList list;
  list.reserve(kListSize);
  list.emplace_back(name_);
  list.emplace_back(CustomEncodableValue(options_));
  // An absent flag still takes up its slot as null, which keeps the map at index 3.
  list.push_back(extra_flag_ ? EncodableValue(*extra_flag_) : EncodableValue());
  list.emplace_back(extra_values_);
  return list;
}

std::optional<CoreInitializeResponse> CoreInitializeResponse::FromEncodableList(
    const EncodableList& list) {
  // The temporary copy selects the rvalue overload and leaves the caller's list intact.
  return FromEncodableList(EncodableList(list));
}

std::optional<CoreInitializeResponse> CoreInitializeResponse::FromEncodableList(
    EncodableList&& list) {
  if (list.size() < kListSize) return std::nullopt;
  // Placeholder contents only: a response that is returned has had all four fields set by the
  // loop.
  CoreInitializeResponse response("", CoreFirebaseOptions("", "", "", ""), {});
  for (size_t i = 0; i < kListSize; ++i) {
    // When item 2 is refused, items 0 and 1 have already been moved out of `list`, and the partly
    // filled response is dropped.
    if (!response.TakeListItem(i, std::move(list[i]))) return std::nullopt;
  }
  return response;
}

bool CoreInitializeResponse::TakeListItem(size_t index, EncodableValue&& item) {
  switch (index) {
    case 0:
      if (auto* name = std::get_if<std::string>(&item)) {
        name_ = std::move(*name);
        return true;
      }
      return false;
    case 1:
      if (auto* custom = std::get_if<CustomEncodableValue>(&item)) {
        // The pointer form of any_cast yields null for another type instead of throwing.
        if (auto* options = std::any_cast<CoreFirebaseOptions>(&**custom)) {
          options_ = std::move(*options);
          return true;
        }
      }
      return false;
    case 2:
      if (const auto* flag = std::get_if<bool>(&item)) {
        extra_flag_ = *flag;
        return true;
      }
      if (!item.IsNull()) return false;
      // Null clears a flag set earlier, so the result does not depend on the field's previous
      // state.
      extra_flag_.reset();
      return true;
    case 3:
      if (auto* extra_values = std::get_if<EncodableMap>(&item)) {
        extra_values_ = std::move(*extra_values);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace firebase_core
