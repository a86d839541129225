// The update settings in this prefix's registry: defaults, the app's choices
// kept, an unsafe URL refused, the policy value winning over the app.

#include "runner/updates/update_settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\VELKO\\Updates";
constexpr wchar_t kPolicyKey[] = L"Software\\Policies\\VELKO";
constexpr char kBuilt[] = "https://updates.example/velko.feed";

class UpdateSettingsTest : public testing::Test {
 protected:
  // Cleared before each test too, since a run stopped midway leaves its values behind and they
  // would change the defaults expected here.
  void SetUp() override { Forget(); }
  void TearDown() override { Forget(); }
  static void Forget() {
    // The results are ignored because the key is often missing. Of the policy key only the
    // `Updates` value goes, so other policies there stay.
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kPolicyKey, L"Updates");
  }
  static void SetPolicy(DWORD value) {
    // ASSERT_EQ returns from this helper only: a failed write is reported, but the calling test
    // runs on.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPolicyKey, L"Updates",
                              REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
  }
};

TEST_F(UpdateSettingsTest, NeedAKeyAUrlAndNoPolicyAgainstThem) {
  UpdateSettings settings = ReadUpdateSettings(kBuilt, true);
  EXPECT_TRUE(settings.Enabled());
  EXPECT_TRUE(settings.automatic);
  EXPECT_EQ(settings.feed.source, "build");
  EXPECT_FALSE(ReadUpdateSettings(kBuilt, false).Enabled());  // no key
  EXPECT_FALSE(ReadUpdateSettings("", true).Enabled());       // no URL

  SetPolicy(0);
  EXPECT_FALSE(ReadUpdateSettings(kBuilt, true).allowed);
  EXPECT_FALSE(ReadUpdateSettings(kBuilt, true).Enabled());
  // Set to 1 rather than deleted, to show that the policy value's mere presence forbids nothing.
  SetPolicy(1);
  EXPECT_TRUE(ReadUpdateSettings(kBuilt, true).Enabled());
}

TEST_F(UpdateSettingsTest, TheAppsChoicesAreKeptAndItsUrlChecked) {
  std::string error;
  ASSERT_TRUE(SetAutomaticUpdateChecks(false, &error)) << error;
  // Plain http passes because the address is loopback. The port differs from http's default of 80,
  // so the check below proves that it came from the URL.
  ASSERT_TRUE(SetUpdateFeedUrl("http://127.0.0.1:8443/feed", &error)) << error;
  UpdateSettings settings = ReadUpdateSettings(kBuilt, true);
  EXPECT_FALSE(settings.automatic);
  EXPECT_EQ(settings.feed.source, "app");
  ASSERT_TRUE(settings.feed.url.has_value());
  EXPECT_EQ(settings.feed.url->port, 8443);

  // Refused, and the URL before it stays.
  EXPECT_FALSE(SetUpdateFeedUrl("http://updates.example/feed", &error));
  // Ties the refusal to the rule on plain http, not to some other error in the URL.
  EXPECT_NE(error.find("loopback"), std::string::npos) << error;
  EXPECT_EQ(ReadUpdateSettings(kBuilt, true).feed.app_url,
            "http://127.0.0.1:8443/feed");

  // Forgotten: the build's URL again.
  ASSERT_TRUE(SetUpdateFeedUrl("", &error)) << error;
  ASSERT_TRUE(SetAutomaticUpdateChecks(true, &error)) << error;
  settings = ReadUpdateSettings(kBuilt, true);
  EXPECT_EQ(settings.feed.source, "build");
  EXPECT_TRUE(settings.automatic);
}

}  // namespace
