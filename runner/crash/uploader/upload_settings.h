// Whether crash dumps leave the machine, and where to: uploads happen only
// when the user agreed (the app asks and records the answer through the
// "velko/crash_reports" channel), no policy forbids them, and an upload URL
// is known. Kept in the user's registry, so the choice holds for later runs:
//
//   HKCU\Software\VELKO\Crash Reports
//     UploadConsent  REG_DWORD  1: the user agreed; 0 or missing: not
//     ServerUrl      REG_SZ     the app's upload URL (wins over the build's)
//
// An administrator turns uploads off for the machine or one user with
//
//   HKLM\Software\Policies\VELKO  or  HKCU\Software\Policies\VELKO
//     CrashReportUploads  REG_DWORD  0
//
// which wins over the app; any other value, or none, leaves the choice to the
// user. The build's URL is the CMake cache variable VELKO_CRASH_UPLOAD_URL
// (empty by default).
//
//   CrashUploadSettings settings = ReadCrashUploadSettings();
//   if (settings.Enabled()) ...;  // settings.address.url is a checked address
#pragma once

#include <optional>
#include <string>

#include "runner/https/server_url.h"

struct CrashUploadSettings {
  bool consent = false;      // the user agreed
  bool allowed = true;       // no policy value forbids uploads
  ServerUrlSetting address;  // the app's or the build's upload URL

  // Uploads go out: consent, no policy against them and a valid URL.
  bool Enabled() const { return consent && allowed && address.url.has_value(); }
};

CrashUploadSettings ReadCrashUploadSettings();

// Records the user's choice; false (with `error`) when the registry refused.
bool SetCrashUploadConsent(bool consent, std::string* error);
// Records the app's URL after checking it (empty: forget it, the build's URL
// applies again); false with `error` for a URL that is not accepted or when
// the registry refused.
bool SetCrashUploadUrl(const std::string& url, std::string* error);
