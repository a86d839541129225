/*
 * Exercises the JSON and file loaders by comparing both the resulting fields and the captured log
 * text, since the messages are the only sign of why a load failed. The LogCapture is created
 * before the call under test, so its list holds what that call logged. Tests that touch files
 * first create a TempCurrentDir, because the default configuration names are relative to the
 * current directory. Table-driven tests build fresh options and a fresh capture for each case, so
 * no case sees the fields or messages of another.
 */
#include "firebase/app/app_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firebase/app/testing/temp_current_dir.h"
#include "firebase/log/testing/log_capture.h"

namespace firebase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A google-services file as the console writes it, trimmed to one client.
constexpr char kTypicalConfig[] = R"({
  "project_info": {
    "project_number": "123456789012",
    "firebase_url": "https://velko-demo.firebaseio.com",
    "project_id": "velko-demo",
    "storage_bucket": "velko-demo.appspot.com"
  },
  "client": [
    {
      "client_info": {
        "mobilesdk_app_id": "1:123456789012:android:abcdef",
        "android_client_info": {"package_name": "com.example.velko"}
      },
      "oauth_client": [
        {"client_id": "abc.apps.googleusercontent.com", "client_type": 3}
      ],
      "api_key": [{"current_key": "AIzaSyTypicalKey"}],
      "services": {
        "analytics_service": {
          "status": 2,
          "analytics_property": {"tracking_id": "UA-1-1"}
        },
        "appinvite_service": {"status": 1, "other_platform_oauth_client": []}
      }
    }
  ],
  "configuration_version": "1"
})";

// Supplies the three required fields and a package name, but no database URL, storage bucket or
// tracking ID. Loaded into empty options it succeeds with two warnings, for the URL and the
// bucket; the tracking ID is not among the fields that are warned about.
constexpr char kKeyFieldsOnly[] = R"({
  "project_info": {"project_id": "from-file"},
  "client": [{
    "client_info": {"mobilesdk_app_id": "file-app",
                    "android_client_info": {"package_name": "file.pkg"}},
    "api_key": [{"current_key": "file-key"}]
  }]
})";

// The parser's own wording follows this prefix, so tests compare the start of the message instead
// of the whole text.
const char kParseErrorPrefix[] = "ERROR: Failed to parse Firebase config: ";
// The file names appear in the order in which LoadDefault tries them.
const char kUnableToLoad[] =
    "ERROR: Unable to load Firebase app options "
    "([google-services-desktop.json, "
    "google-services.json] are missing or malformed)";

// Rewrites its by-value copy in place and keeps the order, so callers must list labels in the
// order the loader checks them: Database URL, Storage bucket, Project ID, API key, App ID. For
// example, "API key" becomes "WARNING: API key not set in the Firebase config."
std::vector<std::string> NotSetWarnings(std::vector<std::string> labels) {
  for (auto& label : labels) {
    label = "WARNING: " + label + " not set in the Firebase config.";
  }
  return labels;
}

// The eight expected values all differ, so a value stored through the wrong setter would show up
// here.
TEST(AppOptionsTest, LoadsEveryFieldOfATypicalConfig) {
  LogCapture log;
  std::unique_ptr<AppOptions> options =
      AppOptions::LoadFromJsonConfig(kTypicalConfig);
  // Stops the test on null, because the lines below dereference the pointer.
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->package_name(), "com.example.velko");
  EXPECT_EQ(options->api_key(), "AIzaSyTypicalKey");
  EXPECT_EQ(options->app_id(), "1:123456789012:android:abcdef");
  EXPECT_EQ(options->database_url(), "https://velko-demo.firebaseio.com");
  EXPECT_EQ(options->ga_tracking_id(), "UA-1-1");
  EXPECT_EQ(options->messaging_sender_id(), "123456789012");
  EXPECT_EQ(options->storage_bucket(), "velko-demo.appspot.com");
  EXPECT_EQ(options->project_id(), "velko-demo");
  // The unknown member inside appinvite_service was skipped silently.
  EXPECT_THAT(log.messages(), IsEmpty());
}

// The first client has an app ID and a key but no Android information, so it is passed over as a
// whole. The second has an empty package name and is chosen, and the third is never reached. All
// client fields must come from the one chosen client.
TEST(AppOptionsTest, ChoosesFirstClientWithAndroidInfoAndFirstKeyWithValue) {
  constexpr char kConfig[] = R"({
    "project_info": {"project_id": "p", "firebase_url": "u",
                     "storage_bucket": "b"},
    "client": [
      {"client_info": {"mobilesdk_app_id": "skipped-app"},
       "api_key": [{"current_key": "skipped-key"}]},
      {"client_info": {"mobilesdk_app_id": "second-app",
                       "android_client_info": {"package_name": ""}},
       "api_key": [{}, {"current_key": "second-key"}, {"current_key": "x"}],
       "services": {"analytics_service": {
           "analytics_property": {"tracking_id": "UA-2"}}}},
      {"client_info": {"mobilesdk_app_id": "third-app",
                       "android_client_info": {"package_name": "third"}}}
    ]
  })";
  LogCapture log;
  auto options = AppOptions::LoadFromJsonConfig(kConfig);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->package_name(), "");  // Empty still counts as present.
  EXPECT_EQ(options->app_id(), "second-app");
  // The empty first entry is skipped, and the search ends before it reaches "x".
  EXPECT_EQ(options->api_key(), "second-key");
  EXPECT_EQ(options->ga_tracking_id(), "UA-2");
  EXPECT_THAT(log.messages(), IsEmpty());
}

// Covers the overload that fills an existing object: two fields absent from the JSON must survive,
// and one that is present must be replaced.
TEST(AppOptionsTest, LoadsIntoExistingOptionsKeepingFieldsTheJsonLacks) {
  AppOptions options;
  options.set_database_url("kept-url");
  options.set_ga_tracking_id("kept-tracking");
  options.set_project_id("overwritten");
  LogCapture log;
  // Success is reported by returning the caller's own pointer, not a new object.
  EXPECT_EQ(AppOptions::LoadFromJsonConfig(kKeyFieldsOnly, &options), &options);
  EXPECT_EQ(options.database_url(), "kept-url");
  EXPECT_EQ(options.ga_tracking_id(), "kept-tracking");
  EXPECT_EQ(options.project_id(), "from-file");
  EXPECT_EQ(options.api_key(), "file-key");
  // The database URL is missing from the JSON too, but the value kept from before counts as set,
  // so only the bucket is reported.
  EXPECT_EQ(log.messages(), NotSetWarnings({"Storage bucket"}));
}

// Compares the complete list of messages in order: an error that fails the load comes first,
// followed by a warning for each empty field. In the first case the project ID and bucket were
// read before the client search failed, so they give no warning. That client's app ID "a" and key
// "k" are not taken, so both are reported. In the case without project_info the client is usable
// but is not examined, so its app ID is reported as well.
TEST(AppOptionsTest, ReportsWhatTheConfigLacks) {
  static const struct {
    const char* name;
    const char* json;
    // A missing database URL only warns, so that case loads; a missing project_info or usable
    // client makes the load fail.
    bool loads;
    std::vector<std::string> messages;
  } kCases[] = {
      {"client without a package name",
       R"({"project_info": {"project_id": "p", "storage_bucket": "b"},
           "client": [{"client_info": {"mobilesdk_app_id": "a",
             "android_client_info": {}}, "api_key": [{"current_key": "k"}]}]})",
       false,
       {"ERROR: 'client' data (oauth client ID, API key etc.) not found in "
        "Firebase config.",
        "WARNING: Database URL not set in the Firebase config.",
        "WARNING: API key not set in the Firebase config.",
        "WARNING: App ID not set in the Firebase config."}},
      {"only firebase_url missing",
       R"({"project_info": {"project_id": "p", "storage_bucket": "b"},
           "client": [{"client_info": {"mobilesdk_app_id": "a",
             "android_client_info": {"package_name": "n"}},
             "api_key": [{"current_key": "k"}]}]})",
       true, NotSetWarnings({"Database URL"})},
      {"no client",
       R"({"project_info": {"project_id": "p", "firebase_url": "u"}})",
       false,
       {"ERROR: 'client' data (oauth client ID, API key etc.) not found in "
        "Firebase config.",
        "WARNING: Storage bucket not set in the Firebase config.",
        "WARNING: API key not set in the Firebase config.",
        "WARNING: App ID not set in the Firebase config."}},
      {"no project_info",
       R"({"client": [{"client_info": {"mobilesdk_app_id": "a",
             "android_client_info": {"package_name": "n"}}}]})",
       false,
       {"ERROR: 'project_info' not found in Firebase config.",
        "WARNING: Database URL not set in the Firebase config.",
        "WARNING: Storage bucket not set in the Firebase config.",
        "WARNING: Project ID not set in the Firebase config.",
        "WARNING: API key not set in the Firebase config.",
        "WARNING: App ID not set in the Firebase config."}},
      {"empty object",
       "{}",
       false,
       {"ERROR: 'project_info' not found in Firebase config.",
        "WARNING: Database URL not set in the Firebase config.",
        "WARNING: Storage bucket not set in the Firebase config.",
        "WARNING: Project ID not set in the Firebase config.",
        "WARNING: API key not set in the Firebase config.",
        "WARNING: App ID not set in the Firebase config."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Constructed inside the loop, so that the list compared below belongs to this case alone.
    LogCapture log;
    EXPECT_EQ(AppOptions::LoadFromJsonConfig(c.json) != nullptr, c.loads);
    EXPECT_EQ(log.messages(), c.messages);
  }
}

// Text the parser must refuse, with its own error text inside the message.
TEST(AppOptionsTest, RejectsMalformedAndWrongTypedJsonWithTheParseError) {
  // The cases mix broken syntax with well-formed JSON whose types do not match the schema. Both
  // kinds fail inside the parser, before any field is read. The include directive is there because
  // the configuration goes through the JSON-only entry point, which must not accept schema
  // language.
  static const struct {
    const char* name;
    const char* json;
  } kCases[] = {
      {"empty text", ""},
      {"not JSON", "google services"},
      {"truncated", R"({"project_info": {"project_id": "p")"},
      {"number for a string", R"({"project_info": {"project_id": 5}})"},
      {"object for a vector", R"({"client": {"client_info": {}}})"},
      {"string for an int",
       R"({"client": [{"services": {"ads_service": {"status": "on"}}}]})"},
      {"string for a table", R"({"project_info": "p"})"},
      {"trailing garbage", R"({"project_info": {}} {})"},
      {"schema directive", R"(include "other.fbs"; {"project_info": {}})"},
      {"too deep",
       R"({"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AppOptions options;
    LogCapture log;
    // Uses the in-place overload, which returns null on failure even though the caller still owns
    // `options`.
    EXPECT_EQ(AppOptions::LoadFromJsonConfig(c.json, &options), nullptr);
    const std::vector<std::string> messages = log.messages();
    // A parse failure returns before the field checks, so no "not set" warning may follow,
    // although every option is empty here. The assertion also protects the indexing below.
    ASSERT_EQ(messages.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that does not scan the rest of the message.
    EXPECT_EQ(messages[0].rfind(kParseErrorPrefix, 0), 0u) << messages[0];
    EXPECT_THAT(messages[0],
                ::testing::EndsWith(". Check the config string passed to "
                                    "App::CreateFromJsonConfig()"));
    EXPECT_GT(messages[0].size(), sizeof(kParseErrorPrefix) + 60)
        << "the parser's error text is missing";
  }
}

// The planted file is malformed, so opening it would log a parse error. The empty log is what
// shows that the early check skipped the default files.
TEST(AppOptionsTest, PopulateWithAllRequiredFieldsSetTouchesNoFile) {
  TempCurrentDir dir;
  dir.WriteFile("google-services-desktop.json", "not json");
  AppOptions options;
  options.set_app_id("a");
  options.set_api_key("k");
  options.set_project_id("p");
  LogCapture log;
  EXPECT_TRUE(options.PopulateRequiredWithDefaults());
  EXPECT_THAT(log.messages(), IsEmpty());
}

// One required field is set and two are empty, which is enough to trigger the default load. The
// directory has no files, and missing files give no message of their own. The first error
// therefore comes from LoadDefault, and the other two from PopulateRequiredWithDefaults: one for
// the failed load, one for the fields still empty.
TEST(AppOptionsTest, PopulateWithoutConfigFilesLogsThreeErrorsInOrder) {
  TempCurrentDir dir;
  AppOptions options;
  options.set_app_id("a");
  LogCapture log;
  EXPECT_FALSE(options.PopulateRequiredWithDefaults());
  EXPECT_THAT(
      log.messages(),
      ElementsAre(kUnableToLoad,
                  "ERROR: Failed to load default options when attempting to "
                  "populate missing fields",
                  "ERROR: App ID, API key, and Project ID must be specified in "
                  "App options."));
}

// Checks two kinds of precedence: a value the caller set beats the file's, and the first default
// file that loads ends the search.
TEST(AppOptionsTest, PopulateTakesOnlyEmptyRequiredFieldsFromDesktopFile) {
  TempCurrentDir dir;
  dir.WriteFile("google-services-desktop.json", kKeyFieldsOnly);
  // Would log a parse error if it were opened.
  dir.WriteFile("google-services.json", "not json");
  AppOptions options;
  options.set_app_id("mine");
  LogCapture log;
  EXPECT_TRUE(options.PopulateRequiredWithDefaults());
  // The file offers "file-app", which must not replace the caller's value.
  EXPECT_EQ(options.app_id(), "mine");
  EXPECT_EQ(options.api_key(), "file-key");
  EXPECT_EQ(options.project_id(), "from-file");
  EXPECT_EQ(options.package_name(), "");  // Not a required field.
  // These warnings describe the scratch object the file was loaded into, not `options`. They
  // appear even though neither field is required.
  EXPECT_EQ(log.messages(), NotSetWarnings({"Database URL", "Storage bucket"}));
}

// Both attempts fill the same object. The desktop file sets the database URL and then fails for
// lack of a client; the second file supplies the required fields and leaves that URL alone. The
// result therefore combines values from two files.
TEST(AppOptionsTest, LoadDefaultFallsBackToSecondFileKeepingFirstFileFields) {
  TempCurrentDir dir;
  // Project information but no usable client: fails, yet fills fields.
  dir.WriteFile("google-services-desktop.json",
                R"({"project_info": {"firebase_url": "from-desktop"}})");
  dir.WriteFile("google-services.json", kKeyFieldsOnly);
  LogCapture log;
  std::unique_ptr<AppOptions> options = AppOptions::LoadDefault();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->database_url(), "from-desktop");
  EXPECT_EQ(options->app_id(), "file-app");
  // Six messages are expected in all: the client error, four warnings from the first load (bucket,
  // project ID, API key and app ID) and one from the second. Only the first and the last are
  // compared.
  const std::vector<std::string> messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0],
            "ERROR: 'client' data (oauth client ID, API key etc.) not found in "
            "Firebase config.");
  // The second load sees the first file's database URL: only this warning.
  EXPECT_EQ(messages.back(),
            "WARNING: Storage bucket not set in the Firebase config.");
}

// Separates three outcomes: a load that succeeds, a failure that stays silent because no text was
// obtained, and a failure that logs because text was read but did not parse.
TEST(AppOptionsTest, LoadFromJsonFileSizeCeilingAndUnreadableFiles) {
  TempCurrentDir dir;
  const std::string json = kKeyFieldsOnly;
  // Trailing spaces change the size without changing what the JSON means. `size` must be at least
  // json.size(), since the unsigned subtraction would otherwise wrap to a huge count.
  const auto padded = [&json](size_t size) {
    return json + std::string(size - json.size(), ' ');
  };
  // The sizes are literals on either side of the limit, so a change to kMaxConfigFileSize makes
  // one of the two cases fail unless it is repeated here.
  dir.WriteFile("at-ceiling.json", padded(512000));
  dir.WriteFile("over-ceiling.json", padded(512001));
  dir.WriteFile("empty.json", "");
  dir.WriteFile("truncated.json", json.substr(0, json.size() / 2));
  // The explicit length of 3 is needed because a string built from the pointer alone would stop at
  // the NUL. The loader passes the contents on as NUL-terminated text, so the parser sees just
  // "{".
  dir.WriteFile("nul-inside.json", std::string("{\0}", 3));
  dir.WriteFile(u8"d\u00e9j\u00e0-\u043a\u043e\u043d\u0444\u0438\u0433.json",
                json);

  static const struct {
    const char* name;
    // Initialising this from a u8 literal relies on such literals having type char, as they do
    // before C++20.
    const char* path;
    bool loads;
    // Has meaning only when `loads` is false; it tells a logged parse error from silence. An empty
    // file belongs to the logged kind, since it can be read but holds no JSON, while a missing
    // file or a directory is silent.
    bool logs_parse_error;
  } kCases[] = {
      {"exactly 512000 bytes", "at-ceiling.json", true, false},
      {"512001 bytes, silently", "over-ceiling.json", false, false},
      {"missing, silently", "missing.json", false, false},
      {"a directory, silently", ".", false, false},
      {"empty path", "", false, false},
      {"empty file", "empty.json", false, true},
      {"truncated file", "truncated.json", false, true},
      {"text ends at a NUL byte", "nul-inside.json", false, true},
      {"non-ASCII UTF-8 name",
       u8"d\u00e9j\u00e0-\u043a\u043e\u043d\u0444\u0438\u0433.json", true,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AppOptions options;
    LogCapture log;
    EXPECT_EQ(AppOptions::LoadFromJsonFile(c.path, &options), c.loads);
    const std::vector<std::string> messages = log.messages();
    if (c.loads) {
      // Successful cases check a field and not the log, because this JSON still causes warnings
      // for the database URL and the bucket.
      EXPECT_EQ(options.api_key(), "file-key");
    } else if (c.logs_parse_error) {
      // Exactly one message, so the loader adds no file error of its own to the parse error.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].rfind(kParseErrorPrefix, 0), 0u) << messages[0];
    } else {
      EXPECT_THAT(messages, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace firebase
