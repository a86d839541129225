#include "plugins/firebase_core/core_firebase_options.h"

#include <iterator>
#include <utility>
#include <variant>

namespace firebase_core {
using flutter::EncodableList;
using flutter::EncodableValue;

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
  for (size_t i = 0; i < kListSize; ++i) {
    const std::string* text = ListItemText(i);
    list.push_back(text ? EncodableValue(*text) : EncodableValue());
  }
  return list;
}

template <typename Self>
auto CoreFirebaseOptions::RequiredField(Self* self, size_t index)
    -> decltype(&self->api_key_) {
  decltype(&self->api_key_)
      const fields[] = {&self->api_key_, &self->app_id_,
                        &self->messaging_sender_id_, &self->project_id_};
  return index < std::size(fields) ? fields[index] : nullptr;
}

template <typename Self>
auto CoreFirebaseOptions::OptionalField(Self* self, size_t index)
    -> decltype(&self->option_4_) {
  decltype(&self->option_4_) const fields[] = {
      &self->option_4_,  &self->database_url_, &self->storage_bucket_,
      &self->option_7_,  &self->tracking_id_,  &self->option_9_,
      &self->option_10_, &self->option_11_,    &self->option_12_,
      &self->option_13_,
  };
  return index >= 4 && index - 4 < std::size(fields) ? fields[index - 4]
                                                     : nullptr;
}

const std::string* CoreFirebaseOptions::ListItemText(size_t index) const {
  if (const std::string* required = RequiredField(this, index)) {
    return required;
  }
  const std::optional<std::string>* optional = OptionalField(this, index);
  return optional != nullptr && optional->has_value() ? &**optional : nullptr;
}

bool CoreFirebaseOptions::TakeListItem(size_t index, EncodableValue&& item) {
  auto* text = std::get_if<std::string>(&item);
  if (std::string* required = RequiredField(this, index)) {
    if (text == nullptr) return false;
    *required = std::move(*text);
    return true;
  }
  std::optional<std::string>* optional = OptionalField(this, index);
  if (optional == nullptr || (text == nullptr && !item.IsNull())) return false;
  if (text == nullptr) {
    optional->reset();
  } else {
    *optional = std::move(*text);
  }
  return true;
}

std::optional<CoreFirebaseOptions> CoreFirebaseOptions::FromEncodableList(
    const EncodableList& list) {
  return FromEncodableList(EncodableList(list));
}

std::optional<CoreFirebaseOptions> CoreFirebaseOptions::FromEncodableList(
    EncodableList&& list) {
  if (list.size() < kListSize) return std::nullopt;
  CoreFirebaseOptions options("", "", "", "");
  for (size_t i = 0; i < kListSize; ++i) {
    if (!options.TakeListItem(i, std::move(list[i]))) return std::nullopt;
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
