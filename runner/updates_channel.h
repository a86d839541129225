// The channel "velko/updates", through which the app shows and steers
// VELKO's updates (updates/updater/updater.h, updates/installer/
// update_installer.h). It speaks the standard method codec, so the app uses
// a MethodChannel:
//
//   getState                      -> the state map
//   checkNow                      -> the state map; a check starts in the
//                                    background (automatic checks on or off)
//   setAutomaticChecks(bool)      -> the state map
//   setFeedUrl(String|null)       -> the state map; null or "" forgets the
//                                    app's URL, and the build's applies again
//   installNow                    -> the state map; VELKO then closes, the
//                                    update is installed and VELKO starts
//                                    again
//
// The state map:
//   "currentVersion"    this VELKO's version ("1.6.0+2056")
//   "enabled"           updates can be looked for: a key built in, a valid
//                       feed URL, no policy against them (bool)
//   "allowedByPolicy"   no administrator's policy turns updates off (bool)
//   "automaticChecks"   the app's choice (bool)
//   "feedUrl", "feedUrlSource", "feedUrlError"
//                       the URL in use or null, "app"/"build"/null, why the
//                       URL in use is refused or null
//   "lastCheck"         seconds since 1970 (UTC) of the last check, or null
//   "lastCheckOutcome"  what it found, or why it refused the feed, or null
//   "update"            null, or the release found: "version", "state"
//                       ("found", "downloading", "verified", "failed"),
//                       "failure" (why it failed, or null)
//   "installed"         null, or the last install or rollback: "from", "to",
//                       "time"
//   "probation"         null, or the new version on probation: "version",
//                       "starts", "earlyCrashes"
//   "badVersions"       the versions rolled back, never offered again
//
// Errors: "invalid-argument" (a wrong argument type), "invalid-url" (the URL
// is refused; nothing changes), "not-saved" (the registry refused),
// "updates-off" (checkNow while updates cannot be looked for),
// "not-started" (the background process could not start), "no-update"
// (installNow without a verified update). Unknown methods get the empty
// reply of a method that is not implemented.
#pragma once

#include <flutter/binary_messenger.h>

#include <functional>

#include "runner/updates/update_config.h"

inline constexpr char kUpdatesChannel[] = "velko/updates";

// `close_to_install` closes VELKO's window once the reply to installNow is
// out, so the update is installed and VELKO starts again.
void RegisterUpdatesChannel(flutter::BinaryMessenger* messenger,
                            const UpdateConfig& config,
                            std::function<void()> close_to_install);
