/*
 * Merges the build's feed URL and key flag with the user's registry values and the policy into one
 * UpdateSettings, and writes the app's two choices under the key that is read. Nothing is cached,
 * so a change shows in the next ReadUpdateSettings.
 */
#include "runner/updates/update_settings.h"

#include <windows.h>

#include <string>
#include <utility>

#include "runner/system/registry_values.h"

namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\VELKO\\Updates";
constexpr wchar_t kAutomaticValue[] = L"AutomaticChecks";
constexpr wchar_t kUrlValue[] = L"FeedUrl";
constexpr wchar_t kPolicyValue[] = L"Updates";

}  // namespace

UpdateSettings ReadUpdateSettings(const char* built_url, bool has_key) {
  UpdateSettings settings;
  settings.has_key = has_key;
  // Only a stored 0 turns checks off: without a value, value_or gives 1, and any other number,
  // such as 2, counts as on.
  settings.automatic =
      ReadRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kAutomaticValue)
          .value_or(1) != 0;
  settings.allowed = !PolicyTurnsOff(kPolicyValue);
  settings.feed =
      ChooseServerUrl(ReadRegistryAscii(HKEY_CURRENT_USER, kSettingsKey,
                                        kUrlValue, kMaxServerUrlLength),
                      built_url);
  return settings;
}

bool SetAutomaticUpdateChecks(bool on, std::string* error) {
  const DWORD value = on ? 1 : 0;
  return WriteRegistryValue(kSettingsKey, kAutomaticValue, REG_DWORD, &value,
                            sizeof(value), error);
}

bool SetUpdateFeedUrl(const std::string& url, std::string* error) {
  // Checked first: printable ASCII only.
  if (!url.empty() && !ParseServerUrl(url, error)) return false;
  return WriteRegistryAscii(kSettingsKey, kUrlValue, url, error);
}
