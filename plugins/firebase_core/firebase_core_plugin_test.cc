// The Firebase core plugin end to end: registered through its C entry point on
// an engine registrar, driven with raw message bytes as the Dart side sends
// them, answered from the real app layer. Expected replies are written out by
// hand (test_bytes.h), never produced by the codec under test.
//
// Apps are process-wide and never destroyed, so every test uses names of its
// own. The first test needs the registry still empty; gtest runs the tests of
// a binary in the order they are declared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "firebase/app/app.h"
#include "firebase/app/library_registry.h"
#include "firebase/app/testing/temp_current_dir.h"
#include "firebase/log/testing/log_capture.h"
#include "firebase/platform/testing/scoped_app_data.h"
#include "plugins/firebase_core/firebase_core_plugin_c_api.h"
#include "plugins/firebase_core/test_bytes.h"
#include "test_messenger.h"
#include "test_registrar.h"

namespace firebase_core {
namespace {

using firebase::App;
using firebase::LogCapture;
using firebase::TempCurrentDir;
using flutter::testing::Delivery;
using flutter::testing::TestMessenger;
using flutter::testing::TestRegistrar;
using testing::Bytes;
using testing::Cat;
using ::testing::Contains;
using testing::ErrorReply;
using testing::Str;

// Apps write their heartbeats below the user's data folder; on POSIX that
// folder is moved to a temporary one before any app exists. (On Windows the
// tests run in their own Wine prefix.) The variable is never restored: the
// apps' heartbeat threads outlive the tests and may still read it.
class AppDataEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#if !defined(_WIN32)
    dir_ = std::filesystem::temp_directory_path() /
           firebase::testing::UniqueName("velko_plugin_data_");
    std::filesystem::create_directories(dir_);
    setenv("XDG_DATA_HOME", dir_.string().c_str(), 1);
#endif
  }
  // Heartbeat threads may still be writing there; a removal that races with
  // them is retried for a while. A thread that comes later finds no folder and
  // writes nothing.
  void TearDown() override {
    if (dir_.empty()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code error;
      std::filesystem::remove_all(dir_, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::filesystem::path dir_;
};
[[maybe_unused]] ::testing::Environment* const kAppDataEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppDataEnvironment);

using testing::kDelete;
using testing::kInitializeApp;
using testing::kInitializeCore;
using testing::kOptionsFromResource;
using testing::kSetDataCollection;
using testing::kSetResourceManagement;

// The 14 options fields in list order; absent ones are written as null.
using Fields = std::array<std::optional<std::string>, 14>;

Fields Required(const std::string& api_key, const std::string& app_id,
                const std::string& sender, const std::string& project) {
  Fields fields;
  fields[0] = api_key;
  fields[1] = app_id;
  fields[2] = sender;
  fields[3] = project;
  return fields;
}

Bytes Options(const Fields& fields) {
  Bytes out{0x81, 0x0C, 0x0E};
  for (const auto& field : fields) {
    out = Cat({out, field ? Str(*field) : Bytes{0x00}});
  }
  return out;
}

// A response as this platform writes it: flag null, empty map.
Bytes Response(const std::string& name, const Fields& fields) {
  return Cat(
      {{0x82, 0x0C, 0x04}, Str(name), Options(fields), {0x00, 0x0D, 0x00}});
}

Bytes InitializeAppMessage(const std::string& name, const Fields& fields) {
  return Cat({{0x0C, 0x02}, Str(name), Options(fields)});
}

Bytes Success(const Bytes& value) { return Cat({{0x0C, 0x01}, value}); }

Bytes FlutterErrorReply(const std::string& code, const std::string& message) {
  return Cat({{0x0C, 0x03}, Str(code), Str(message), {0x00}});
}

const Bytes kNullSuccess = {0x0C, 0x01, 0x00};

class FirebaseCorePluginTest : public ::testing::Test {
 protected:
  FirebaseCorePluginTest() : registrar_(&messenger_, "FirebaseCorePluginCApi") {
    FirebaseCorePluginCApiRegisterWithRegistrar(registrar_.ref());
  }

  // Delivers `message` and returns the reply, which every plugin channel sends
  // before the delivery returns.
  Bytes Call(const std::string& channel, const Bytes& message) {
    std::shared_ptr<const Delivery> delivery =
        messenger_.Deliver(channel, message);
    EXPECT_TRUE(delivery->replied()) << channel;
    return delivery->bytes();
  }

  Bytes InitializeApp(const std::string& name, const Fields& fields) {
    return Call(kInitializeApp, InitializeAppMessage(name, fields));
  }

  TestMessenger messenger_;
  TestRegistrar registrar_;
};

// Runs first, on the empty registry: the listing order is names ascending with
// the default app last, whatever the creation order.
TEST_F(FirebaseCorePluginTest, InitializeCoreListsAppsDefaultLast) {
  ASSERT_TRUE(App::GetApps().empty())
      << "needs a fresh process: this test must run first";
  EXPECT_EQ(Call(kInitializeCore, {0x00}), Success({0x0C, 0x00}));

  const Fields options = Required("key", "1:1:web:1", "sender", "project");
  for (const char* name : {"b", "__FIRAPP_DEFAULT", "a"}) {
    EXPECT_EQ(InitializeApp(name, options), Success(Response(name, options)));
  }
  EXPECT_EQ(Call(kInitializeCore, {0x00}),
            Success(Cat({{0x0C, 0x03},
                         Response("a", options),
                         Response("b", options),
                         Response("__FIRAPP_DEFAULT", options)})));
}

TEST_F(FirebaseCorePluginTest, InitializeAppAgainDescribesTheFirstOptions) {
  TempCurrentDir no_config_files;
  const Fields first = Required("key-1", "1:1:web:1", "sender-1", "project-1");
  Fields other = Required("key-2", "1:2:web:2", "sender-2", "project-2");
  other[5] = "https://other.example";
  const Fields incomplete = Required("", "", "", "");
  LogCapture log;

  EXPECT_EQ(InitializeApp("again", first), Success(Response("again", first)));
  // Neither other options nor incomplete ones (which no file could complete
  // here) change or fail an existing app.
  EXPECT_EQ(InitializeApp("again", other), Success(Response("again", first)));
  EXPECT_EQ(InitializeApp("again", incomplete),
            Success(Response("again", first)));

  EXPECT_THAT(log.messages(),
              Contains("ERROR: App again already created, options will not "
                       "be applied."));
  ASSERT_NE(App::GetInstance("again"), nullptr);
  EXPECT_EQ(App::GetInstance("again")->options().api_key(), "key-1");
}

// The options mapping in both directions: required fields both ways; database
// URL and storage bucket in when present, out when not empty; the tracking ID
// in only; positions 4, 7 and 9 to 13 never.
TEST_F(FirebaseCorePluginTest, OptionsMapping) {
  static const struct {
    const char* name;
    std::optional<std::string> database_url;
    std::optional<std::string> storage_bucket;
  } kCases[] = {
      {"map_absent", std::nullopt, std::nullopt},
      {"map_empty", "", ""},
      {"map_set", "https://db.example", "bucket.example"},
      {"map_mixed", "", "bucket.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fields sent = Required("key", "1:1:web:1", "sender", "project");
    sent[4] = "four";
    sent[5] = c.database_url;
    sent[6] = c.storage_bucket;
    sent[7] = "seven";
    sent[8] = "UA-1-1";
    for (size_t i = 9; i < 14; ++i) sent[i] = "option " + std::to_string(i);

    Fields described = Required("key", "1:1:web:1", "sender", "project");
    if (c.database_url && !c.database_url->empty()) {
      described[5] = c.database_url;
    }
    if (c.storage_bucket && !c.storage_bucket->empty()) {
      described[6] = c.storage_bucket;
    }
    EXPECT_EQ(InitializeApp(c.name, sent),
              Success(Response(c.name, described)));

    const App* app = App::GetInstance(c.name);
    ASSERT_NE(app, nullptr);
    const firebase::AppOptions& options = app->options();
    EXPECT_EQ(options.api_key(), "key");
    EXPECT_EQ(options.app_id(), "1:1:web:1");
    EXPECT_EQ(options.messaging_sender_id(), "sender");
    EXPECT_EQ(options.project_id(), "project");
    EXPECT_EQ(options.database_url(), c.database_url.value_or(""));
    EXPECT_EQ(options.storage_bucket(), c.storage_bucket.value_or(""));
    EXPECT_EQ(options.ga_tracking_id(), "UA-1-1");
    EXPECT_EQ(options.package_name(), "");
  }
}

constexpr char kConfig[] = R"({
  "project_info": {"project_number": "999", "project_id": "file-project",
                   "storage_bucket": "file-bucket"},
  "client": [{
    "client_info": {"mobilesdk_app_id": "file-app",
                    "android_client_info": {"package_name": "file.pkg"}},
    "api_key": [{"current_key": "file-key"}]
  }]
})";

// The same client without an app ID: completion leaves App ID empty.
constexpr char kConfigWithoutAppId[] = R"({
  "project_info": {"project_id": "file-project"},
  "client": [{
    "client_info": {"android_client_info": {"package_name": "file.pkg"}},
    "api_key": [{"current_key": "file-key"}]
  }]
})";

// Only the empty required fields come from the file; nothing else does.
TEST_F(FirebaseCorePluginTest, EmptyRequiredOptionsAreCompletedFromConfig) {
  TempCurrentDir dir;
  dir.WriteFile("google-services.json", kConfig);
  static const struct {
    const char* name;
    Fields sent;
    Fields described;
  } kCases[] = {
      {"complete_all", Required("", "", "sender", ""),
       Required("file-key", "file-app", "sender", "file-project")},
      {"complete_key", Required("", "own-app", "", "own-project"),
       Required("file-key", "own-app", "", "own-project")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InitializeApp(c.name, c.sent),
              Success(Response(c.name, c.described)));
  }
}

TEST_F(FirebaseCorePluginTest, MissingRequiredOptionsAnswerAnError) {
  static const struct {
    const char* name;
    const char* config;  // google-services.json, or none
    Fields sent;
    const char* missing;
  } kCases[] = {
      {"missing_no_file", nullptr, Required("key", "", "sender", ""),
       "App ID, Project ID"},
      {"missing_all", nullptr, Required("", "", "", ""),
       "App ID, API key, Project ID"},
      {"missing_bad_file", "{not json", Required("", "app", "", "project"),
       "API key"},
      // The file completes the API key but has no app ID to give.
      {"missing_in_file", kConfigWithoutAppId, Required("", "", "", "project"),
       "App ID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempCurrentDir dir;
    if (c.config != nullptr) dir.WriteFile("google-services.json", c.config);
    const std::string message =
        std::string("Cannot create Firebase app \"") + c.name +
        "\": " + c.missing +
        " missing (empty in the request and not found in "
        "google-services-desktop.json or google-services.json).";

    EXPECT_EQ(InitializeApp(c.name, c.sent),
              FlutterErrorReply("missing-required-options", message));
    EXPECT_EQ(App::GetInstance(c.name), nullptr);
  }
}

TEST_F(FirebaseCorePluginTest, AppOperationsChangeNothing) {
  const Fields options = Required("key", "1:1:web:1", "sender", "project");
  const Bytes described = Success(Response("kept", options));
  ASSERT_EQ(InitializeApp("kept", options), described);

  static const struct {
    const char* name;
    const std::string& channel;
    Bytes arguments;  // after the app name
  } kCases[] = {
      {"data collection on", kSetDataCollection, {0x01}},
      {"data collection off", kSetDataCollection, {0x02}},
      {"resource management", kSetResourceManagement, {0x01}},
      {"delete", kDelete, {}},
  };
  for (const auto& c : kCases) {
    for (const char* app_name : {"kept", "no such app"}) {
      SCOPED_TRACE(std::string(c.name) + " of " + app_name);
      const uint8_t count = c.arguments.empty() ? 1 : 2;
      EXPECT_EQ(
          Call(c.channel, Cat({{0x0C, count}, Str(app_name), c.arguments})),
          kNullSuccess);
    }
  }

  // Still registered, still listed, still with its first options.
  EXPECT_NE(App::GetInstance("kept"), nullptr);
  EXPECT_EQ(App::GetInstance("no such app"), nullptr);
  const Bytes listing = Call(kInitializeCore, {0x00});
  const Bytes entry = Response("kept", options);
  EXPECT_NE(
      std::search(listing.begin(), listing.end(), entry.begin(), entry.end()),
      listing.end());
  EXPECT_EQ(InitializeApp("kept", Required("k", "a", "s", "p")), described);
}

TEST_F(FirebaseCorePluginTest, OptionsFromResourceAnswersAnError) {
  const Bytes error = FlutterErrorReply(
      "options-from-resource-unsupported",
      "This platform loads no Firebase options from resources; pass the "
      "options to initializeApp.");
  EXPECT_EQ(Call(kOptionsFromResource, {0x00}), error);
  EXPECT_EQ(Call(kOptionsFromResource, {}), error);
}

// Broken messages never reach the app layer, and the plugin keeps serving.
TEST_F(FirebaseCorePluginTest, BadMessagesCreateNoApp) {
  const Bytes good = InitializeAppMessage(
      "bad_input", Required("key", "1:1:web:1", "sender", "project"));
  static const struct {
    const char* name;
    Bytes message;
    Bytes reply;
  } kCases[] = {
      {"truncated", Bytes(good.begin(), good.end() - 3), {}},
      {"oversized list", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {}},
      {"options of the wrong kind",
       Cat({{0x0C, 0x02}, Str("bad_input"), testing::AbcdResponse("x")}),
       ErrorReply("Bad any_cast")},
      {"name of the wrong kind",
       Cat({{0x0C, 0x02}, {0x03, 1, 0, 0, 0}, testing::AbcdOptions()}),
       ErrorReply("bad variant access")},
      {"options missing", Cat({{0x0C, 0x01}, Str("bad_input")}),
       ErrorReply("invalid vector subscript")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(kInitializeApp, c.message), c.reply);
  }
  EXPECT_EQ(App::GetInstance("bad_input"), nullptr);
  EXPECT_EQ(Call(kInitializeApp, good),
            Success(Response("bad_input", Required("key", "1:1:web:1", "sender",
                                                   "project"))));
}

TEST_F(FirebaseCorePluginTest, RegistrationAddsTheLibraryToTheUserAgent) {
  const std::string user_agent = firebase::GetUserAgent();
  const std::string suffix = "flutter-fire-core/3.15.2";
  ASSERT_GE(user_agent.size(), suffix.size()) << user_agent;
  EXPECT_EQ(user_agent.substr(user_agent.size() - suffix.size()), suffix)
      << user_agent;
}

// Once the engine drops the registrar, the channels are gone with the plugin:
// a message gets the empty no-handler reply instead of reaching freed memory.
TEST_F(FirebaseCorePluginTest, ChannelsGoWithTheRegistrar) {
  registrar_.Destroy();
  EXPECT_EQ(Call(kInitializeCore, {0x00}), Bytes{});
  // Without an engine there is no registrar; registering does nothing.
  FirebaseCorePluginCApiRegisterWithRegistrar(nullptr);
}

}  // namespace
}  // namespace firebase_core
