// Whether VELKO looks for updates, and where: only with a public key built
// in (VELKO_UPDATE_PUBLIC_KEY), a feed URL known and no policy against it;
// automatic checks (at most once a day) unless the app turned them off.
// Without a key or a URL, VELKO never checks and opens no connection. Kept in
// the user's registry, so the choices hold for later runs:
//
//   HKCU\Software\VELKO\Updates
//     AutomaticChecks  REG_DWORD  0: off; 1 or missing: on
//     FeedUrl          REG_SZ     the app's feed URL (wins over the build's)
//
// An administrator turns updates off for the machine or one user with
//
//   HKLM\Software\Policies\VELKO  or  HKCU\Software\Policies\VELKO
//     Updates  REG_DWORD  0
//
// which wins over the app; any other value, or none, leaves the choice to the
// app. The build's URL is the CMake cache variable VELKO_UPDATE_FEED_URL.
// The URL rules are the crash uploads' (server_url.h): https, plain http
// only to a loopback address.
//
//   UpdateSettings settings = ReadUpdateSettings();
//   if (settings.Enabled()) ...;  // settings.feed.url is a checked address
#pragma once

#include <optional>
#include <string>

#include "runner/https/server_url.h"

struct UpdateSettings {
  bool has_key = false;   // a public key is built in
  bool automatic = true;  // automatic checks (the app's choice)
  bool allowed = true;    // no policy value forbids updates
  ServerUrlSetting feed;  // the app's or the build's feed URL

  // Updates can be looked for: a key, no policy against them and a valid
  // URL. Automatic checks need `automatic` too; the app may ask anyway.
  bool Enabled() const { return has_key && allowed && feed.url.has_value(); }
};

// `built_url` and `has_key` are the build's (the generated update config);
// tests pass their own.
UpdateSettings ReadUpdateSettings(const char* built_url, bool has_key);

// Records the app's choice of automatic checks; false (with `error`) when
// the registry refused.
bool SetAutomaticUpdateChecks(bool on, std::string* error);
// Records the app's feed URL after checking it (empty: forget it, the
// build's URL applies again); false with `error` for a URL that is not
// accepted or when the registry refused.
bool SetUpdateFeedUrl(const std::string& url, std::string* error);
