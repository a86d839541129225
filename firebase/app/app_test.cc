/*
 * Checks that an app is created once per name, has its required options completed, logs its
 * creation with a masked API key, and can be found and listed through the registry. Registered
 * apps outlive the test that made them, so tests in one process use distinct names, and those that
 * need an empty registry run in a fresh process. Messages are read through a log capture or
 * through CreationProbe, which also tries the registry mutex from inside the log callback.
 */
#include "firebase/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firebase/app/app_registry.h"
#include "firebase/app/library_registry.h"
#include "firebase/app/testing/fresh_process.h"
#include "firebase/app/testing/temp_current_dir.h"
#include "firebase/log/testing/log_capture.h"

namespace firebase {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds most values from `tag`, so that a test can tell whose options an app kept: "first" gives
// the app ID "app-first". The key ends in "-WXYZ" because its last four characters are what the
// log shows.
AppOptions CompleteOptions(const std::string& tag) {
  AppOptions options;
  options.set_app_id("app-" + tag);
  options.set_api_key("AIzaSySecretKeyValue-" + tag + "-WXYZ");
  options.set_project_id("project-" + tag);
  options.set_database_url("https://" + tag + ".example");
  options.set_messaging_sender_id("4242");
  options.set_storage_bucket(tag + ".appspot.com");
  return options;
}

std::vector<std::string> Names(const std::vector<App*>& apps) {
  std::vector<std::string> names;
  for (const App* app : apps) names.push_back(app->name());
  return names;
}

TEST(AppTest, CreateRegistersOnceAndIgnoresLaterOptions) {
  LogCapture log;
  App* app = App::Create(CompleteOptions("first"), "create-once");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->name(), "create-once");
  EXPECT_EQ(app->options().app_id(), "app-first");
  EXPECT_EQ(App::GetInstance("create-once"), app);

  log.Clear();
  EXPECT_EQ(App::Create(CompleteOptions("second"), "create-once"), app);
  EXPECT_THAT(log.messages(),
              ElementsAre("ERROR: App create-once already created, options "
                          "will not be applied."));
  EXPECT_EQ(App::GetInstance("create-once")->options().app_id(), "app-first");
}

TEST(AppTest, IncompleteOptionsWithoutConfigFileCreateNothing) {
  TempCurrentDir dir;
  AppOptions options = CompleteOptions("incomplete");
  options.set_api_key("");
  LogCapture log;
  EXPECT_EQ(App::Create(options, "incomplete"), nullptr);
  EXPECT_EQ(App::GetInstance("incomplete"), nullptr);
  EXPECT_THAT(Names(App::GetApps()), Not(::testing::Contains("incomplete")));
  EXPECT_EQ(log.messages().back(),
            "ERROR: App ID, API key, and Project ID must be specified in App "
            "options.");
}

TEST(AppTest, CreateCompletesRequiredOptionsFromConfigFile) {
  TempCurrentDir dir;
  dir.WriteFile("google-services.json", R"({
    "project_info": {"project_id": "file-project"},
    "client": [{"client_info": {"mobilesdk_app_id": "file-app",
                                "android_client_info": {"package_name": "p"}},
                "api_key": [{"current_key": "file-key"}]}]})");
  AppOptions options;
  // A field that the caller set wins over the file: "own-project" stays although the file says
  // "file-project", while the unset app ID and key are filled in.
  options.set_project_id("own-project");
  LogCapture log;
  App* app = App::Create(options, "from-file");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->options().project_id(), "own-project");
  EXPECT_EQ(app->options().app_id(), "file-app");
  EXPECT_EQ(app->options().api_key(), "file-key");
  EXPECT_EQ(app->options().package_name(), "");  // Only required fields.
}

TEST(AppTest, NamesAreCaseSensitive) {
  App* lower = App::Create(CompleteOptions("lower"), "case-name");
  App* upper = App::Create(CompleteOptions("upper"), "Case-Name");
  ASSERT_NE(lower, nullptr);
  ASSERT_NE(upper, nullptr);
  EXPECT_NE(lower, upper);
  EXPECT_EQ(App::GetInstance("CASE-NAME"), nullptr);
}

TEST(AppTest, CreationLogsItsStepsWithoutTheApiKeyInTheClear) {
  LogCapture log;
  LogSetLevel(kLogLevelDebug);
  App* app = App::Create(CompleteOptions("logged"), "logged");
  // Restores the level before the assertion, since a failed ASSERT_NE leaves the test at once and
  // later tests would run at debug level.
  LogSetLevel(kLogLevelInfo);
  ASSERT_NE(app, nullptr);
  char address[16];
  // Builds the address as the log prints it, from the low 32 bits: 0x7f0012345678 becomes
  // "0x12345678", ten characters and a terminator in a buffer of 16.
  std::snprintf(address, sizeof(address), "0x%08x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(app)));
  EXPECT_THAT(
      log.messages(),
      ElementsAre(
          "DEBUG: Creating Firebase App logged for Firebase C++ 12.7.0",
          "DEBUG: Validating semaphore creation.",
          std::string("DEBUG: Added app name=logged: options, api_key=...WXYZ, "
                      "app_id=app-logged, database_url=https://logged.example, "
                      "messaging_sender_id=4242, "
                      "storage_bucket=logged.appspot.com, "
                      "project_id=project-logged (") +
              address + ")"));
}

TEST(AppTest, ApiKeyIsMaskedWhateverItsLength) {
  static const struct {
    const char* key;
    const char* shown;
  } kCases[] = {{"", "<empty>"},
                {"short", "<set>"},
                {"AIzaSy0123456789abcdef", "...cdef"}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    AppOptions options = CompleteOptions("masked");
    options.set_api_key(c.key);
    const std::string name = "masked-" + std::to_string(n++);
    LogCapture log;
    LogSetLevel(kLogLevelDebug);
    // An empty key is completed from no file: use AddApp directly.
    ASSERT_NE(AddApp(std::make_unique<App>(name, options)), nullptr);
    LogSetLevel(kLogLevelInfo);
    // Going round App::Create leaves one message, the one logged when AddApp registers the app.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_THAT(log.messages()[0],
                HasSubstr(std::string("api_key=") + c.shown + ", app_id="));
  }
}

TEST(AppTest, AddingTakenNameAssertsAndKeepsTheRegisteredApp) {
  App* first = AddApp(std::make_unique<App>("taken", CompleteOptions("a")));
  ASSERT_NE(first, nullptr);
  Logger* logger = FindAppLoggerByName("taken");
  LogCapture log;
  // With the capture in place of the default sink the assertion is recorded and the process goes
  // on, so the null result and the unchanged registry can be checked.
  EXPECT_EQ(AddApp(std::make_unique<App>("taken", CompleteOptions("b"))),
            nullptr);
  EXPECT_THAT(log.messages(), ElementsAre("ASSERT: !existing_app"));
  EXPECT_EQ(FindAppByName("taken"), first);
  EXPECT_EQ(FindAppLoggerByName("taken"), logger);
}

// The threadsafe style runs the statement in a re-executed child, so "dies" is registered there
// and not in this process. The first AddApp succeeds and the second one ends the child.
TEST(AppTest, AddingTakenNameWithDefaultSinkEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output goes to standard error in the dying child, where the death
  // test can match the assertion line.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        AddApp(std::make_unique<App>("dies", CompleteOptions("a")));
        AddApp(std::make_unique<App>("dies", CompleteOptions("b")));
      },
      "ASSERT: !existing_app");
}

TEST(AppTest, EachAppHasItsOwnVerboseLoggerUnderTheSystemLevel) {
  ASSERT_NE(App::Create(CompleteOptions("l1"), "logger-1"), nullptr);
  ASSERT_NE(App::Create(CompleteOptions("l2"), "logger-2"), nullptr);
  Logger* one = FindAppLoggerByName("logger-1");
  Logger* two = FindAppLoggerByName("logger-2");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  EXPECT_EQ(one->GetLogLevel(), kLogLevelVerbose);
  EXPECT_EQ(FindAppLoggerByName("no-such-app"), nullptr);

  LogCapture log;
  // The app logger itself lets verbose messages through, so it is its parent, the system logger at
  // info level, that drops this one.
  one->LogDebug("filtered by the system level");
  one->LogWarning("through app logger %d", 1);
  EXPECT_THAT(log.messages(), ElementsAre("WARNING: through app logger 1"));
}

// Needs a fresh process because apps from other tests would be listed too. Creating b, the default
// app and then a shows that the listing does not follow creation order.
TEST(AppTest, ListsAppsByNameWithTheDefaultAppLast) {
  EXPECT_IN_FRESH_PROCESS({
    FRESH_EXPECT_EQ(App::GetApps().size(), 0u);
    for (const char* name : {"b", kDefaultAppName, "a"}) {
      FRESH_EXPECT_EQ(App::Create(CompleteOptions(name), name) != nullptr,
                      true);
    }
    std::string listed;
    for (const App* app : App::GetApps()) listed += app->name() + " ";
    FRESH_EXPECT_EQ(listed, std::string("a b __FIRAPP_DEFAULT "));
  });
}

// The test itself registers the plugin's library alone; the fire-cpp entries come from creating an
// app. "flutter" sorts after "fire", so the plugin is listed last.
TEST(AppTest, RunningProgramUserAgentAfterPluginAndAppCreation) {
  EXPECT_IN_FRESH_PROCESS({
    LogCapture log;
    RegisterLibrary("flutter-fire-core", "3.15.2");
    App::Create(CompleteOptions("ua1"), "ua-1");
    App::Create(CompleteOptions("ua2"), "ua-2");
    FRESH_EXPECT_EQ(GetUserAgent(),
                    "fire-cpp/12.7.0 fire-cpp-arch/x86_64 "
                    "fire-cpp-buildsrc/github_action_built fire-cpp-os/windows "
                    "fire-cpp-stl/MD flutter-fire-core/3.15.2");
    FRESH_EXPECT_EQ(log.messages().size(), 0u);
  });
}

// Creation leaves no window for a race: from the lookup of the name to its
// registration the creating thread holds the registry mutex, so no other thread
// can look the name up or register it in between. Every message that Create
// logs is a point inside that stretch; at each one another thread tries to take
// the registry mutex, and a second Create of the name starts there. The second
// one waits, then behaves as a later Create of a taken name does.
class CreationProbe {
 public:
  // Hands `this` to the log as callback data, so the probe must stay in place while installed. The
  // creation steps reach the callback at debug level.
  explicit CreationProbe(std::string name) : name_(std::move(name)) {
    LogSetLevel(kLogLevelDebug);
    LogSetCallback(&CreationProbe::Record, this);
  }
  // Detaches the callback first, so that later messages do not reach a dying object. The join
  // matters when a test leaves early: destroying a joinable std::thread ends the process, and the
  // racer still reads name_.
  ~CreationProbe() {
    LogSetCallback(nullptr, nullptr);
    LogSetLevel(kLogLevelInfo);
    if (racer_.joinable()) racer_.join();
  }

  // Joins the second Create and returns its result.
  App* RacerResult() {
    // The join also makes the racer's writes visible to the caller, so call this before reading
    // the recorded messages. A second call finds nothing to join and returns the stored result.
    if (racer_.joinable()) racer_.join();
    return racer_result_;
  }
  // Messages logged while another thread could take the registry mutex.
  std::vector<std::string> unguarded() const { return unguarded_; }
  std::vector<std::string> messages() const { return messages_; }

 private:
  // Runs on the logging thread, under the log mutex.
  static void Record(LogLevel, const char* message, void* data) {
    auto* self = static_cast<CreationProbe*>(data);
    self->messages_.push_back(message);
    bool registry_free = false;
    // The attempt needs a thread of its own: the mutex is recursive, so TryAcquire on the logging
    // thread would succeed just because that thread holds it. The helper can be joined at once, as
    // it neither waits for the mutex nor logs.
    std::thread([&registry_free] {
      if (RegistryMutex().TryAcquire()) {
        RegistryMutex().Release();
        registry_free = true;
      }
    }).join();
    if (registry_free) self->unguarded_.push_back(message);
    // The first message starts the racer; later ones, the racer's own included, find it joinable
    // and start no other. It must not be joined here: it waits for the registry mutex, which the
    // creating thread holds while it runs this callback, so both would hang.
    if (!self->racer_.joinable()) {
      self->racer_ = std::thread([self] {
        self->racer_result_ =
            App::Create(CompleteOptions("racer"), self->name_);
      });
    }
  }

  const std::string name_;
  std::vector<std::string> messages_;
  std::vector<std::string> unguarded_;
  std::thread racer_;
  App* racer_result_ = nullptr;
};

TEST(AppTest, CreationHoldsTheRegistryFromLookupToRegistration) {
  const std::string name = "no-window";
  App* app = nullptr;
  std::vector<std::string> messages;
  {
    CreationProbe probe(name);
    app = App::Create(CompleteOptions("first"), name);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(probe.RacerResult(), app);
    EXPECT_THAT(probe.unguarded(), IsEmpty());
    messages = probe.messages();
  }
  // Three messages come from the first Create and the fourth from the racer, whose options are
  // dropped. They carry no level prefix because the probe stores the bare text.
  ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0],
            "Creating Firebase App no-window for Firebase C++ 12.7.0");
  EXPECT_EQ(messages[1], "Validating semaphore creation.");
  EXPECT_THAT(messages[2], ::testing::StartsWith("Added app name=no-window: "));
  EXPECT_EQ(messages[3],
            "App no-window already created, options will not be applied.");
  EXPECT_EQ(App::GetInstance(name)->options().app_id(), "app-first");
}

// Several threads creating distinct apps, looking them up and registering
// libraries at once; TSan checks the locking.
TEST(AppTest, ConcurrentCreationAndRegistration) {
  constexpr int kThreads = 6;
  constexpr int kAppsPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Copies t, since the loop changes it while the threads run. Tag "3-7" gives app
    // "concurrent-3-7" and library "concurrent-lib-3-7", so none of the 60 tags clash.
    threads.emplace_back([t] {
      for (int i = 0; i < kAppsPerThread; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        App* app = App::Create(CompleteOptions(tag), "concurrent-" + tag);
        EXPECT_NE(app, nullptr);
        EXPECT_EQ(App::GetInstance("concurrent-" + tag), app);
        RegisterLibrary(("concurrent-lib-" + tag).c_str(), "1.0");
        EXPECT_FALSE(GetUserAgent().empty());
        EXPECT_FALSE(App::GetApps().empty());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> names = Names(App::GetApps());
  const std::string agent = GetUserAgent();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kAppsPerThread; ++i) {
      const std::string tag = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_THAT(names, ::testing::Contains("concurrent-" + tag));
      EXPECT_THAT(agent, HasSubstr("concurrent-lib-" + tag + "/1.0"));
    }
  }
}

}  // namespace
}  // namespace firebase
