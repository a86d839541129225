/*
 * Converts Firebase options to and from a list of values whose meaning depends on position alone.
 * Two tables of member pointers fix which field sits where: ToEncodableList reads through them by
 * way of ListItemText, and FromEncodableList writes through them by way of TakeListItem.
 * Reordering a table therefore changes the wire format in both directions at once, and a local
 * round trip would still succeed.
 */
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
    // An absent field still takes its slot, as a null value, so later items keep their positions.
    const std::string* text = ListItemText(i);
    list.push_back(text ? EncodableValue(*text) : EncodableValue());
  }
  return list;
}

// Constant tables, so that reaching a field by its position costs one
// indexed load (the codec does it for every item it reads or writes).
std::string CoreFirebaseOptions::*const
    CoreFirebaseOptions::kRequiredFields[4] = {
        &CoreFirebaseOptions::api_key_,
        &CoreFirebaseOptions::app_id_,
        &CoreFirebaseOptions::messaging_sender_id_,
        &CoreFirebaseOptions::project_id_,
};
// Entry n is list item n + 4: database_url_ is entry 1, so item 5. Both table sizes must add up to
// kListSize, the only upper bound checked before indexing.
std::optional<std::string> CoreFirebaseOptions::*const
    CoreFirebaseOptions::kOptionalFields[10] = {
        &CoreFirebaseOptions::option_4_,
        &CoreFirebaseOptions::database_url_,
        &CoreFirebaseOptions::storage_bucket_,
        &CoreFirebaseOptions::option_7_,
        &CoreFirebaseOptions::tracking_id_,
        &CoreFirebaseOptions::option_9_,
        &CoreFirebaseOptions::option_10_,
        &CoreFirebaseOptions::option_11_,
        &CoreFirebaseOptions::option_12_,
        &CoreFirebaseOptions::option_13_,
};

// The pointer refers to the field itself, so it lasts only as long as this object and that field's
// value.
const std::string* CoreFirebaseOptions::ListItemText(size_t index) const {
  constexpr size_t kRequired = std::size(kRequiredFields);
  if (index < kRequired) return &(this->*kRequiredFields[index]);
  if (index >= kListSize) return nullptr;
  const std::optional<std::string>& optional =
      this->*kOptionalFields[index - kRequired];
  return optional.has_value() ? &*optional : nullptr;
}

bool CoreFirebaseOptions::TakeListItem(size_t index, EncodableValue&& item) {
  constexpr size_t kRequired = std::size(kRequiredFields);
  auto* text = std::get_if<std::string>(&item);
  if (index < kRequired) {
    if (text == nullptr) return false;
    this->*kRequiredFields[index] = std::move(*text);
    return true;
  }
  if (index >= kListSize || (text == nullptr && !item.IsNull())) return false;
  std::optional<std::string>& optional =
      this->*kOptionalFields[index - kRequired];
  // Null clears the field, even if it held a text before.
  if (text == nullptr) {
    optional.reset();
  } else {
    optional = std::move(*text);
  }
  return true;
}

std::optional<CoreFirebaseOptions> CoreFirebaseOptions::FromEncodableList(
    const EncodableList& list) {
  // The copy keeps the caller's list intact, and being a temporary it selects the moving overload
  // instead of calling this one again.
  return FromEncodableList(EncodableList(list));
}

std::optional<CoreFirebaseOptions> CoreFirebaseOptions::FromEncodableList(
    EncodableList&& list) {
  // Keeps list[i] below within bounds.
  if (list.size() < kListSize) return std::nullopt;
  CoreFirebaseOptions options("", "", "", "");
  for (size_t i = 0; i < kListSize; ++i) {
    // On a refusal, texts of earlier items have already been moved out of the list.
    if (!options.TakeListItem(i, std::move(list[i]))) return std::nullopt;
  }
  return options;
}

// Lists the fields by hand, not through the tables, so a new field must be added here too. An
// absent optional differs from a present empty one.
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
