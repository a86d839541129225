#include "plugins/firebase_core/core_firebase_options.h"

#include <iterator>
#include <utility>
#include <variant>

namespace firebase_core {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;

EncodableValue OptionalText(const std::optional<std::string>& text) {
  return text ? EncodableValue(*text) : EncodableValue();
}

// Moves an optional text item out: null is absent, a string is present.
// Returns false for any other kind.
bool TakeOptionalText(EncodableValue& item, std::optional<std::string>* out) {
  if (item.IsNull()) {
    out->reset();
    return true;
  }
  auto* text = std::get_if<std::string>(&item);
  if (text == nullptr) return false;
  *out = std::move(*text);
  return true;
}

}  // namespace

CoreFirebaseOptions::CoreFirebaseOptions(std::string api_key,
                                         std::string app_id,
                                         std::string messaging_sender_id,
                                         std::string project_id)
    : api_key_(std::move(api_key)),
      app_id_(std::move(app_id)),
      messaging_sender_id_(std::move(messaging_sender_id)),
      project_id_(std::move(project_id)) {}

EncodableList CoreFirebaseOptions::ToEncodableList() const {
  EncodableList list;
  list.reserve(kListSize);
  list.emplace_back(api_key_);
  list.emplace_back(app_id_);
  list.emplace_back(messaging_sender_id_);
  list.emplace_back(project_id_);
  list.push_back(OptionalText(option_4_));
  list.push_back(OptionalText(database_url_));
  list.push_back(OptionalText(storage_bucket_));
  list.push_back(OptionalText(option_7_));
  list.push_back(OptionalText(tracking_id_));
  list.push_back(OptionalText(option_9_));
  list.push_back(OptionalText(option_10_));
  list.push_back(OptionalText(option_11_));
  list.push_back(OptionalText(option_12_));
  list.push_back(OptionalText(option_13_));
  return list;
}

std::optional<CoreFirebaseOptions> CoreFirebaseOptions::FromEncodableList(
    const EncodableList& list) {
  return FromEncodableList(EncodableList(list));
}

std::optional<CoreFirebaseOptions> CoreFirebaseOptions::FromEncodableList(
    EncodableList&& list) {
  if (list.size() < kListSize) return std::nullopt;
  std::string* required[4];
  for (size_t i = 0; i < 4; ++i) {
    required[i] = std::get_if<std::string>(&list[i]);
    if (required[i] == nullptr) return std::nullopt;
  }
  CoreFirebaseOptions options(std::move(*required[0]), std::move(*required[1]),
                              std::move(*required[2]), std::move(*required[3]));
  std::optional<std::string>* const optional_fields[] = {
      &options.option_4_,  &options.database_url_, &options.storage_bucket_,
      &options.option_7_,  &options.tracking_id_,  &options.option_9_,
      &options.option_10_, &options.option_11_,    &options.option_12_,
      &options.option_13_,
  };
  for (size_t i = 0; i < std::size(optional_fields); ++i) {
    if (!TakeOptionalText(list[4 + i], optional_fields[i])) return std::nullopt;
  }
  return options;
}

bool operator==(const CoreFirebaseOptions& a, const CoreFirebaseOptions& b) {
  return a.api_key_ == b.api_key_ && a.app_id_ == b.app_id_ &&
         a.messaging_sender_id_ == b.messaging_sender_id_ &&
         a.project_id_ == b.project_id_ && a.option_4_ == b.option_4_ &&
         a.database_url_ == b.database_url_ &&
         a.storage_bucket_ == b.storage_bucket_ && a.option_7_ == b.option_7_ &&
         a.tracking_id_ == b.tracking_id_ && a.option_9_ == b.option_9_ &&
         a.option_10_ == b.option_10_ && a.option_11_ == b.option_11_ &&
         a.option_12_ == b.option_12_ && a.option_13_ == b.option_13_;
}

}  // namespace firebase_core
