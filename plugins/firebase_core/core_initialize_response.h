// CoreInitializeResponse: the description of one Firebase app that the plugin
// returns to the Dart side.
//
// It owns its options exclusively (copying a response copies them). On the
// wire it travels as a list of exactly 4 items behind the codec's type byte
// 130: the name, the options as a custom value (written with type byte 129),
// the flag as a boolean or null, and the map of extra values.
//
// Example:
//   CoreInitializeResponse app("[DEFAULT]", options, flutter::EncodableMap{});
//   flutter::EncodableValue wire(flutter::CustomEncodableValue(app));
#pragma once

#include <optional>
#include <string>

#include "flutter/encodable_value.h"
#include "plugins/firebase_core/core_firebase_options.h"

namespace firebase_core {

class CoreInitializeResponse {
 public:
  // Number of items in the list form.
  static constexpr size_t kListSize = 4;

  // The flag starts absent.
  CoreInitializeResponse(std::string name, CoreFirebaseOptions options,
                         flutter::EncodableMap extra_values);

  const std::string& name() const { return name_; }
  void set_name(std::string value) { name_ = std::move(value); }
  const CoreFirebaseOptions& options() const { return options_; }
  void set_options(CoreFirebaseOptions value) { options_ = std::move(value); }
  const std::optional<bool>& extra_flag() const { return extra_flag_; }
  void set_extra_flag(std::optional<bool> value) { extra_flag_ = value; }
  const flutter::EncodableMap& extra_values() const { return extra_values_; }
  void set_extra_values(flutter::EncodableMap value) {
    extra_values_ = std::move(value);
  }

  // The list form: 4 items, the options as a custom value.
  flutter::EncodableList ToEncodableList() const;

  // Sets the field of list item `index` (< kListSize) from a list-form item,
  // moving its contents out, for codecs that read the list form without
  // building it. Returns false and leaves the field alone for an item of the
  // wrong kind (see FromEncodableList).
  bool TakeListItem(size_t index, flutter::EncodableValue&& item);

  // Builds a response from a list form: item 0 a string, item 1 a custom value
  // holding CoreFirebaseOptions, item 2 null or a boolean, item 3 a map; items
  // after 3 are ignored. Returns std::nullopt for a list that is too short or
  // holds an item of the wrong kind.
  static std::optional<CoreInitializeResponse> FromEncodableList(
      const flutter::EncodableList& list);
  // The same, moving the fields out of `list` (what decoding uses).
  static std::optional<CoreInitializeResponse> FromEncodableList(
      flutter::EncodableList&& list);

 private:
  std::string name_;
  CoreFirebaseOptions options_;
  std::optional<bool> extra_flag_;
  flutter::EncodableMap extra_values_;
};

}  // namespace firebase_core
