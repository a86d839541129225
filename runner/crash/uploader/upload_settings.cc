/*
 * Reads and writes the registry values that decide whether dumps are uploaded and where.
 * ReadCrashUploadSettings gathers consent, policy and address separately, and the two setters
 * write under the same key it reads, so a stored choice shows at the next read.
 */
#include "runner/crash/uploader/upload_settings.h"

#include <windows.h>

#include <string>
#include <utility>

#include "runner/system/registry_values.h"

#ifndef VELKO_CRASH_UPLOAD_URL
#define VELKO_CRASH_UPLOAD_URL ""
#endif

namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\VELKO\\Crash Reports";
constexpr wchar_t kConsentValue[] = L"UploadConsent";
constexpr wchar_t kUrlValue[] = L"UploadUrl";
constexpr wchar_t kPolicyValue[] = L"CrashReportUploads";

bool WriteSetting(const wchar_t* name, DWORD type, const void* data, DWORD size,
                  std::string* error) {
  return WriteRegistryValue(kSettingsKey, name, type, data, size, error);
}

}  // namespace

CrashUploadSettings ReadCrashUploadSettings() {
  CrashUploadSettings settings;
  // Exactly 1 is consent; a missing value becomes 0, and any other number is also a no.
  settings.consent =
      ReadRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kConsentValue)
          .value_or(0) == 1;
  settings.allowed = !PolicyTurnsOff(kPolicyValue);
  settings.address =
      ChooseServerUrl(ReadRegistryAscii(HKEY_CURRENT_USER, kSettingsKey,
                                        kUrlValue, kMaxServerUrlLength),
                      VELKO_CRASH_UPLOAD_URL);
  return settings;
}

bool SetCrashUploadConsent(bool consent, std::string* error) {
  const DWORD value = consent ? 1 : 0;
  return WriteSetting(kConsentValue, REG_DWORD, &value, sizeof(value), error);
}

// A URL that ParseServerUrl refuses returns before the write, leaving the stored one in place; an
// empty one skips that check.
bool SetCrashUploadUrl(const std::string& url, std::string* error) {
  // Checked first: printable ASCII only.
  if (!url.empty() && !ParseServerUrl(url, error)) return false;
  return WriteRegistryAscii(kSettingsKey, kUrlValue, url, error);
}
