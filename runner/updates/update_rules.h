// Whether VELKO takes the release a verified feed offers: each rule returns
// nullopt when the release passes it, else why not, as one sentence.
// CheckUpdate applies them all, in the order below.
//
//   UpdateContext context = {now, running, highest_seen, bad, guid};
//   if (std::optional<std::string> refusal = CheckUpdate(feed, context)) ...
//
// The staged rollout gives each installation a bucket from 0 to 99 for each
// release: the first 8 bytes of SHA-256("GUID VERSION") as a big-endian
// number, modulo 100, where GUID is the installation's identifier (the
// `guid` of crash uploads, upload_state.h) and VERSION the release's
// ("1.7.0+2060"). An installation is in the rollout when its bucket is below
// the feed's percentage. One installation keeps its bucket for a release, so
// raising the percentage only adds installations; another release draws
// other buckets, so the same installations are not always the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/updates/update_feed.h"
#include "runner/updates/update_version.h"

using UpdateRefusal = std::optional<std::string>;

struct UpdateContext {
  int64_t now = 0;        // seconds since 1970, UTC
  UpdateVersion running;  // this VELKO's version
  // The highest version of any feed verified before (nullopt: none yet).
  std::optional<UpdateVersion> highest_seen;
  // Versions that were installed and rolled back for crashing.
  std::vector<UpdateVersion> bad_versions;
  std::string installation_guid;  // IsInstallationGuid
};

// The feed has not expired: `now` is before its expiry time.
UpdateRefusal CheckNotExpired(const UpdateFeed& feed, int64_t now);

// The release is later than the running version, and a later product for
// Windows Installer (MAJOR.MINOR.BUILD higher), which would refuse it
// otherwise.
UpdateRefusal CheckNewer(const UpdateVersion& release,
                         const UpdateVersion& running);

// The release is not below the highest version of a feed verified before:
// an older signed feed played back again offers nothing.
UpdateRefusal CheckNotReplayed(const UpdateVersion& release,
                               const std::optional<UpdateVersion>& highest);

// The running version may update to the release directly.
UpdateRefusal CheckMinimumVersion(const UpdateFeed& feed,
                                  const UpdateVersion& running);

// The release was not rolled back on this installation before.
UpdateRefusal CheckNotBad(const UpdateVersion& release,
                          const std::vector<UpdateVersion>& bad_versions);

// The installation's bucket (0 to 99) for a release, as described above.
uint32_t RolloutBucket(std::string_view installation_guid,
                       const UpdateVersion& release);

// The installation is in the release's rollout; an installation without a
// valid identifier is in it only at 100 percent.
UpdateRefusal CheckRollout(const UpdateFeed& feed,
                           std::string_view installation_guid);

// All of the above.
UpdateRefusal CheckUpdate(const UpdateFeed& feed, const UpdateContext& context);
