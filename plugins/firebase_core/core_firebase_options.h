// CoreFirebaseOptions: the options of one Firebase app as the Dart side sends
// and receives them.
//
// Four required texts and ten optional ones (an optional text is absent or a
// string; the empty string is present). On the wire the options travel as a
// list of exactly 14 items in field order — required fields as strings,
// optional ones as a string or null — behind the codec's type byte 129.
//
// Example:
//   CoreFirebaseOptions options("key", "1:2:web:3", "sender", "project");
//   options.set_database_url("https://db.example");
//   flutter::EncodableList list = options.ToEncodableList();  // 14 items
//   std::optional<CoreFirebaseOptions> back =
//       CoreFirebaseOptions::FromEncodableList(list);          // == options
#pragma once

#include <optional>
#include <string>

#include "flutter/encodable_value.h"

namespace firebase_core {

class CoreFirebaseOptions {
 public:
  // Number of items in the list form.
  static constexpr size_t kListSize = 14;

  CoreFirebaseOptions(std::string api_key, std::string app_id,
                      std::string messaging_sender_id, std::string project_id);

  const std::string& api_key() const { return api_key_; }
  void set_api_key(std::string value) { api_key_ = std::move(value); }
  const std::string& app_id() const { return app_id_; }
  void set_app_id(std::string value) { app_id_ = std::move(value); }
  const std::string& messaging_sender_id() const {
    return messaging_sender_id_;
  }
  void set_messaging_sender_id(std::string value) {
    messaging_sender_id_ = std::move(value);
  }
  const std::string& project_id() const { return project_id_; }
  void set_project_id(std::string value) { project_id_ = std::move(value); }

  // Optional fields: std::nullopt is absent.
  const std::optional<std::string>& option_4() const { return option_4_; }
  void set_option_4(std::optional<std::string> v) { option_4_ = std::move(v); }
  const std::optional<std::string>& database_url() const {
    return database_url_;
  }
  void set_database_url(std::optional<std::string> v) {
    database_url_ = std::move(v);
  }
  const std::optional<std::string>& storage_bucket() const {
    return storage_bucket_;
  }
  void set_storage_bucket(std::optional<std::string> v) {
    storage_bucket_ = std::move(v);
  }
  const std::optional<std::string>& option_7() const { return option_7_; }
  void set_option_7(std::optional<std::string> v) { option_7_ = std::move(v); }
  const std::optional<std::string>& tracking_id() const { return tracking_id_; }
  void set_tracking_id(std::optional<std::string> v) {
    tracking_id_ = std::move(v);
  }
  const std::optional<std::string>& option_9() const { return option_9_; }
  void set_option_9(std::optional<std::string> v) { option_9_ = std::move(v); }
  const std::optional<std::string>& option_10() const { return option_10_; }
  void set_option_10(std::optional<std::string> v) {
    option_10_ = std::move(v);
  }
  const std::optional<std::string>& option_11() const { return option_11_; }
  void set_option_11(std::optional<std::string> v) {
    option_11_ = std::move(v);
  }
  const std::optional<std::string>& option_12() const { return option_12_; }
  void set_option_12(std::optional<std::string> v) {
    option_12_ = std::move(v);
  }
  const std::optional<std::string>& option_13() const { return option_13_; }
  void set_option_13(std::optional<std::string> v) {
    option_13_ = std::move(v);
  }

  // The list form: 14 items in field order.
  flutter::EncodableList ToEncodableList() const;

  // The list form one item at a time, for codecs that read and write it
  // without building the list. ListItemText returns the text of item `index`
  // (< kListSize), or null when that field is absent. TakeListItem sets the
  // field of item `index` from a list-form item, moving its text out; it
  // returns false and leaves the field alone for an item of the wrong kind
  // (items 0 to 3 must be strings, the others null or strings).
  const std::string* ListItemText(size_t index) const;
  bool TakeListItem(size_t index, flutter::EncodableValue&& item);

  // Builds options from a list form. Items 0 to 3 must be strings, items 4 to
  // 13 null or strings; items after 13 are ignored. Returns std::nullopt for a
  // list that is too short or holds an item of the wrong kind.
  static std::optional<CoreFirebaseOptions> FromEncodableList(
      const flutter::EncodableList& list);
  // The same, moving the texts out of `list` (what decoding uses).
  static std::optional<CoreFirebaseOptions> FromEncodableList(
      flutter::EncodableList&& list);

  friend bool operator==(const CoreFirebaseOptions& a,
                         const CoreFirebaseOptions& b);
  friend bool operator!=(const CoreFirebaseOptions& a,
                         const CoreFirebaseOptions& b) {
    return !(a == b);
  }

 private:
  // The fields in list order: items 0 to 3 are required, 4 to 13 optional.
  static std::string CoreFirebaseOptions::*const kRequiredFields[4];
  static std::optional<std::string> CoreFirebaseOptions::*const
      kOptionalFields[10];

  std::string api_key_;
  std::string app_id_;
  std::string messaging_sender_id_;
  std::string project_id_;
  std::optional<std::string> option_4_;
  std::optional<std::string> database_url_;
  std::optional<std::string> storage_bucket_;
  std::optional<std::string> option_7_;
  std::optional<std::string> tracking_id_;
  std::optional<std::string> option_9_;
  std::optional<std::string> option_10_;
  std::optional<std::string> option_11_;
  std::optional<std::string> option_12_;
  std::optional<std::string> option_13_;
};

}  // namespace firebase_core
