#include "runner/crash/uploader/upload_settings.h"

#include <windows.h>

#include <string>

#include "runner/system/unique_handle.h"

#ifndef VELKO_CRASH_UPLOAD_URL
#define VELKO_CRASH_UPLOAD_URL ""
#endif

namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\VELKO\\Crash Reports";
constexpr wchar_t kConsentValue[] = L"UploadConsent";
constexpr wchar_t kUrlValue[] = L"UploadUrl";
constexpr wchar_t kPolicyKey[] = L"Software\\Policies\\VELKO";
constexpr wchar_t kPolicyValue[] = L"CrashReportUploads";

std::optional<DWORD> ReadDword(HKEY root, const wchar_t* key,
                               const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// The value as ASCII; any other character becomes DEL, which no URL
// accepts, so a damaged value reads as an invalid URL instead of another one.
std::string ReadAsciiString(HKEY root, const wchar_t* key,
                            const wchar_t* name) {
  wchar_t buffer[kMaxServerUrlLength + 2] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    // Longer than any URL accepted: say so by a text that is too long too.
    return RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, nullptr,
                        &size) == ERROR_SUCCESS
               ? std::string(kMaxServerUrlLength + 1, 'x')
               : std::string();
  }
  std::string text;
  for (const wchar_t* c = buffer; *c != L'\0'; ++c) {
    text.push_back(*c < 0x80 ? static_cast<char>(*c) : '\x7f');
  }
  return text;
}

bool PolicyForbidsUploads() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::optional<DWORD> value =
        ReadDword(root, kPolicyKey, kPolicyValue);
    if (value && *value == 0) return true;
  }
  return false;
}

bool WriteSetting(const wchar_t* name, DWORD type, const void* data, DWORD size,
                  std::string* error) {
  UniqueRegistryKey key;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (status == ERROR_SUCCESS) {
    status = data == nullptr
                 ? RegDeleteValueW(key.get(), name)
                 : RegSetValueExW(key.get(), name, 0, type,
                                  static_cast<const BYTE*>(data), size);
    if (data == nullptr && status == ERROR_FILE_NOT_FOUND) {
      status = ERROR_SUCCESS;
    }
  }
  if (status == ERROR_SUCCESS) return true;
  *error = "the setting could not be saved (Windows error " +
           std::to_string(status) + ")";
  return false;
}

}  // namespace

CrashUploadSettings ReadCrashUploadSettings() {
  CrashUploadSettings settings;
  settings.consent =
      ReadDword(HKEY_CURRENT_USER, kSettingsKey, kConsentValue).value_or(0) ==
      1;
  settings.allowed = !PolicyForbidsUploads();
  settings.app_url =
      ReadAsciiString(HKEY_CURRENT_USER, kSettingsKey, kUrlValue);
  settings.build_url = VELKO_CRASH_UPLOAD_URL;
  const std::string* in_use = nullptr;
  if (!settings.app_url.empty()) {
    settings.url_source = "app";
    in_use = &settings.app_url;
  } else if (!settings.build_url.empty()) {
    settings.url_source = "build";
    in_use = &settings.build_url;
  }
  if (in_use != nullptr) {
    settings.url = ParseServerUrl(*in_use, &settings.url_error);
  }
  return settings;
}

bool SetCrashUploadConsent(bool consent, std::string* error) {
  const DWORD value = consent ? 1 : 0;
  return WriteSetting(kConsentValue, REG_DWORD, &value, sizeof(value), error);
}

bool SetCrashUploadUrl(const std::string& url, std::string* error) {
  if (url.empty()) return WriteSetting(kUrlValue, REG_SZ, nullptr, 0, error);
  if (!ParseServerUrl(url, error)) return false;
  // Checked above: printable ASCII only.
  const std::wstring wide(url.begin(), url.end());
  return WriteSetting(kUrlValue, REG_SZ, wide.c_str(),
                      static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)),
                      error);
}
