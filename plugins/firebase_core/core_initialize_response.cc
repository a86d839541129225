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
  list.push_back(extra_flag_ ? EncodableValue(*extra_flag_) : EncodableValue());
  list.emplace_back(extra_values_);
  return list;
}

std::optional<CoreInitializeResponse> CoreInitializeResponse::FromEncodableList(
    const EncodableList& list) {
  return FromEncodableList(EncodableList(list));
}

std::optional<CoreInitializeResponse> CoreInitializeResponse::FromEncodableList(
    EncodableList&& list) {
  if (list.size() < kListSize) return std::nullopt;
  auto* name = std::get_if<std::string>(&list[0]);
  auto* custom = std::get_if<CustomEncodableValue>(&list[1]);
  auto* options =
      custom ? std::any_cast<CoreFirebaseOptions>(&**custom) : nullptr;
  auto* extra_values = std::get_if<EncodableMap>(&list[3]);
  if (name == nullptr || options == nullptr || extra_values == nullptr) {
    return std::nullopt;
  }
  std::optional<bool> flag;
  if (const auto* b = std::get_if<bool>(&list[2])) {
    flag = *b;
  } else if (!list[2].IsNull()) {
    return std::nullopt;
  }
  CoreInitializeResponse response(std::move(*name), std::move(*options),
                                  std::move(*extra_values));
  response.extra_flag_ = flag;
  return response;
}

}  // namespace firebase_core
