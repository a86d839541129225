// AppOptions: the identifiers and endpoints of one Firebase project and client,
// and the loader that reads them from a google-services JSON configuration.
//
//   AppOptions options;
//   options.set_api_key("...");
//   if (!options.PopulateRequiredWithDefaults()) return;  // errors were logged
//
// `app_id`, `api_key` and `project_id` are required;
// PopulateRequiredWithDefaults fills the empty ones from
// "google-services-desktop.json" or "google-services.json" in the current
// directory. The JSON is parsed against the schema carried in the executable
// (google_services.fbs), verified, then read. Every failure is logged (log.h)
// and reported as an empty or false result.
//
// A value type; loading functions may run on any thread.
#ifndef FIREBASE_APP_APP_OPTIONS_H_
#define FIREBASE_APP_APP_OPTIONS_H_

#include <cstddef>
#include <memory>
#include <string>

namespace firebase {

class AppOptions {
 public:
  // Configuration files tried by LoadDefault, in order, relative to the current
  // directory.
  static constexpr const char* kDefaultConfigFiles[] = {
      "google-services-desktop.json", "google-services.json"};
  // A configuration file larger than this is not read.
  static constexpr size_t kMaxConfigFileSize = 512000;

  const std::string& package_name() const { return package_name_; }
  void set_package_name(std::string value) { package_name_ = std::move(value); }
  const std::string& api_key() const { return api_key_; }
  void set_api_key(std::string value) { api_key_ = std::move(value); }
  const std::string& app_id() const { return app_id_; }
  void set_app_id(std::string value) { app_id_ = std::move(value); }
  const std::string& database_url() const { return database_url_; }
  void set_database_url(std::string value) { database_url_ = std::move(value); }
  const std::string& ga_tracking_id() const { return ga_tracking_id_; }
  void set_ga_tracking_id(std::string value) {
    ga_tracking_id_ = std::move(value);
  }
  const std::string& messaging_sender_id() const {
    return messaging_sender_id_;
  }
  void set_messaging_sender_id(std::string value) {
    messaging_sender_id_ = std::move(value);
  }
  const std::string& storage_bucket() const { return storage_bucket_; }
  void set_storage_bucket(std::string value) {
    storage_bucket_ = std::move(value);
  }
  const std::string& project_id() const { return project_id_; }
  void set_project_id(std::string value) { project_id_ = std::move(value); }

  // Parses NUL-terminated google-services JSON. With `options`, the fields the
  // JSON supplies are overwritten in place and `options` is returned; without,
  // a new object is returned. Null on failure (`options` may then have been
  // partly filled).
  static AppOptions* LoadFromJsonConfig(const char* config,
                                        AppOptions* options);
  static std::unique_ptr<AppOptions> LoadFromJsonConfig(const char* config);

  // Reads the whole file at the UTF-8 `path` (at most kMaxConfigFileSize bytes)
  // into `options` as LoadFromJsonConfig does. A missing, unreadable or
  // oversized file returns false without a message.
  static bool LoadFromJsonFile(const char* path, AppOptions* options);

  // Tries kDefaultConfigFiles in order; ownership as for LoadFromJsonConfig.
  static AppOptions* LoadDefault(AppOptions* options);
  static std::unique_ptr<AppOptions> LoadDefault();

  // Completes empty required fields from the default configuration; true when
  // all three are set afterwards. Touches no file when they already are.
  bool PopulateRequiredWithDefaults();

 private:
  std::string package_name_;
  std::string api_key_;
  std::string app_id_;
  std::string database_url_;
  std::string ga_tracking_id_;
  std::string messaging_sender_id_;
  std::string storage_bucket_;
  std::string project_id_;
};

}  // namespace firebase

#endif  // FIREBASE_APP_APP_OPTIONS_H_
