/*
 * Fills option fields from google-services JSON. Text from a caller or a file ends up in LoadInto,
 * which parses it against the embedded schema, verifies the binary buffer this produces and copies
 * the strings it finds into the options. File loading adds path conversion and a bounded read in
 * front of that, and default loading tries the file names in order on one object.
 * PopulateRequiredWithDefaults loads into a scratch object and takes only the required fields that
 * are still empty. The parser is local to each load, so loads share no parsing state.
 */
#include "firebase/app/app_options.h"

#include <flatbuffers/idl.h>

#include "firebase/log/log.h"
#include "firebase/platform/file_access.h"
#include "firebase/platform/text_conversion.h"
#include "google_services_generated.h"
#include "google_services_schema_text.h"

namespace firebase {
namespace {

// Parses, verifies and reads `config` into `options`. Fields the JSON does not
// supply keep their values, also when the load fails part-way.
bool LoadInto(const char* config, AppOptions& options) {
  flatbuffers::IDLOptions parser_options;
  // Without this, a member that the schema does not declare would fail the whole parse instead of
  // being ignored.
  parser_options.skip_unexpected_fields_in_json = true;
  flatbuffers::Parser parser(parser_options);
  // The schema must go in first, through the same parser object: ParseJson needs its types to
  // build the buffer. A failure here concerns the embedded schema, not the caller's text.
  if (!parser.Parse(kGoogleServicesSchemaText)) {
    LogError("parse_schema_ok");
    LogAssert("Failed to load Firebase resource schema: %s.",
              parser.error_.c_str());
    return false;
  }
  // JSON only: the configuration is outside input, and the full schema language
  // (include directives, new declarations) must not apply to it.
  if (!parser.ParseJson(config != nullptr ? config : "")) {
    // A null config arrives here too: it is parsed as empty text, which is refused like other
    // malformed input.
    LogError(
        "Failed to parse Firebase config: %s. Check the config string passed "
        "to App::CreateFromJsonConfig()",
        parser.error_.c_str());
    return false;
  }
  // The generated accessors follow offsets in the buffer without checking them, so verification
  // has to come before the first read through `root`.
  flatbuffers::Verifier verifier(parser.builder_.GetBufferPointer(),
                                 parser.builder_.GetSize());
  if (!fbs::VerifyGoogleServicesBuffer(verifier)) {
    LogError(
        "Failed to parse Firebase config: integrity check failed. Check the "
        "config string passed to App::CreateFromJsonConfig()");
    return false;
  }
  // `root` and everything reached from it point into the parser's buffer. The setters below
  // therefore receive copies made with str(), which outlive the parser.
  const fbs::GoogleServices* root =
      fbs::GetGoogleServices(parser.builder_.GetBufferPointer());

  bool ok = true;
  // An accessor returns null for an absent field, which leaves the option as it was. A field
  // present with an empty string is not null and overwrites the option with "".
  if (const fbs::ProjectInfo* project = root->project_info()) {
    if (project->firebase_url()) {
      options.set_database_url(project->firebase_url()->str());
    }
    if (project->project_number()) {
      options.set_messaging_sender_id(project->project_number()->str());
    }
    if (project->storage_bucket()) {
      options.set_storage_bucket(project->storage_bucket()->str());
    }
    if (project->project_id()) {
      options.set_project_id(project->project_id()->str());
    }
  } else {
    LogError("'project_info' not found in Firebase config.");
    ok = false;
  }

  // Without project_info the clients are not examined, so one error is logged and the client's
  // fields stay unchanged.
  if (ok) {
    // The first client that names an Android package (even an empty one).
    const fbs::Client* chosen = nullptr;
    if (const auto* clients = root->client()) {
      for (const fbs::Client* client : *clients) {
        const fbs::ClientInfo* info = client->client_info();
        // The order of these tests guards each dereference. The code after the loop relies on them
        // and reads the chosen client's package name without checking again.
        if (info && info->android_client_info() &&
            info->android_client_info()->package_name()) {
          chosen = client;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      LogError(
          "'client' data (oauth client ID, API key etc.) not found in Firebase "
          "config.");
      ok = false;
    } else {
      const fbs::ClientInfo* info = chosen->client_info();
      options.set_package_name(
          info->android_client_info()->package_name()->str());
      if (const auto* keys = chosen->api_key()) {
        // The first key entry that has a value wins: [{}, {"current_key": "a"}, {"current_key":
        // "b"}] gives "a". Having none does not fail the load.
        for (const fbs::ApiKey* key : *keys) {
          if (key->current_key()) {
            options.set_api_key(key->current_key()->str());
            break;
          }
        }
      }
      if (info->mobilesdk_app_id()) {
        options.set_app_id(info->mobilesdk_app_id()->str());
      }
      const fbs::Services* services = chosen->services();
      const fbs::AnalyticsService* analytics =
          services ? services->analytics_service() : nullptr;
      const fbs::AnalyticsProperty* property =
          analytics ? analytics->analytics_property() : nullptr;
      if (property && property->tracking_id()) {
        options.set_ga_tracking_id(property->tracking_id()->str());
      }
    }
  }

  // Reported also after a failed load: they tell what the file lacked.
  const struct {
    // The values are references into `options`, so the check sees the final state, including
    // values set before this load. A parse or verification failure has already returned and gives
    // none of these warnings.
    const char* label;
    const std::string& value;
  } kRequiredLooking[] = {
      {"Database URL", options.database_url()},
      {"Storage bucket", options.storage_bucket()},
      {"Project ID", options.project_id()},
      {"API key", options.api_key()},
      {"App ID", options.app_id()},
  };
  for (const auto& field : kRequiredLooking) {
    if (field.value.empty()) {
      LogWarning("%s not set in the Firebase config.", field.label);
    }
  }
  return ok;
}

}  // namespace

AppOptions* AppOptions::LoadFromJsonConfig(const char* config,
                                           AppOptions* options) {
  if (options == nullptr) {
    LogAssert("options != nullptr");
    return nullptr;
  }
  return LoadInto(config, *options) ? options : nullptr;
}

// On failure the partly filled object is destroyed, unlike with the overload above, where the
// caller keeps it.
std::unique_ptr<AppOptions> AppOptions::LoadFromJsonConfig(const char* config) {
  auto options = std::make_unique<AppOptions>();
  if (!LoadInto(config, *options)) return nullptr;
  return options;
}

bool AppOptions::LoadFromJsonFile(const char* path, AppOptions* options) {
  if (path == nullptr || options == nullptr) return false;
  std::string error;
  const NativeString native_path = Utf8ToNative(path, &error);
  // An empty result means a failed conversion only when the path had text. An empty path goes on
  // to the read.
  if (native_path.empty() && *path != '\0') {
    LogError("Can't convert path '%s' to UTF-16: %s", path, error.c_str());
    return false;
  }
  // Missing, oversized and unreadable files are all silent here: LoadDefault
  // reports that no file could be used.
  std::string config;
  if (ReadWholeFile(native_path, kMaxConfigFileSize, &config) !=
      ReadResult::kOk) {
    return false;
  }
  // Passing c_str() ends the text at the first NUL byte, even if the file continues after it.
  return LoadFromJsonConfig(config.c_str(), options) != nullptr;
}

AppOptions* AppOptions::LoadDefault(AppOptions* options) {
  if (options == nullptr) {
    LogAssert("options != nullptr");
    return nullptr;
  }
  // Each attempt writes to the same object, so fields set by a file that failed part-way remain
  // unless the next file supplies them.
  for (const char* name : kDefaultConfigFiles) {
    if (LoadFromJsonFile(name, options)) return options;
  }
  // The message indexes both array entries, so a change in the number of file names has to be made
  // here as well.
  LogError(
      "Unable to load Firebase app options ([%s, %s] are missing or "
      "malformed)",
      kDefaultConfigFiles[0], kDefaultConfigFiles[1]);
  return nullptr;
}

std::unique_ptr<AppOptions> AppOptions::LoadDefault() {
  auto options = std::make_unique<AppOptions>();
  if (LoadDefault(options.get()) == nullptr) return nullptr;
  return options;
}

bool AppOptions::PopulateRequiredWithDefaults() {
  if (app_id_.empty() || api_key_.empty() || project_id_.empty()) {
    // The scratch object keeps the file's other fields, such as the database URL, out of this one.
    // Values left by a failed load are dropped with it.
    AppOptions defaults;
    if (LoadDefault(&defaults) != nullptr) {
      if (app_id_.empty()) app_id_ = defaults.app_id_;
      if (api_key_.empty()) api_key_ = defaults.api_key_;
      if (project_id_.empty()) project_id_ = defaults.project_id_;
    } else {
      LogError(
          "Failed to load default options when attempting to populate missing "
          "fields");
    }
  }
  // Checked again even after a successful load, because a configuration can load without an API
  // key or a project ID.
  if (app_id_.empty() || api_key_.empty() || project_id_.empty()) {
    LogError(
        "App ID, API key, and Project ID must be specified in App options.");
    return false;
  }
  return true;
}

}  // namespace firebase
