/*
 * Decides whether an installation takes the release a feed offers. Each check returns an empty
 * optional to let the release pass or one sentence saying why not, so a result that tests true
 * means refused. CheckUpdate runs the checks in a fixed order and returns the first refusal. The
 * functions keep no state: the clock, the versions and the identifier come in as arguments, so the
 * same input gives the same answer.
 */
#include "runner/updates/update_rules.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/crash/uploader/upload_state.h"
#include "runner/updates/feed_time.h"
#include "runner/updates/sha256.h"

namespace {

// Leaves out the patch number, so 1.6.1+2050 reads "1.6.2050"; the refusal then shows the numbers
// that decided it.
std::string ProductVersion(const UpdateVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) +
         "." + std::to_string(version.build);
}

}  // namespace

UpdateRefusal CheckNotExpired(const UpdateFeed& feed, int64_t now) {
  // The expiry second itself already counts as expired.
  if (now < feed.expires) return std::nullopt;
  return "the feed expired at " + FormatFeedTime(feed.expires);
}

UpdateRefusal CheckNewer(const UpdateVersion& release,
                         const UpdateVersion& running) {
  // Both comparisons are needed. 1.6.1+2050 is later than 1.6.0+2056 by its patch and passes this
  // one, but its product version 1.6.2050 is below 1.6.2056 and fails the next.
  if (release <= running) {
    return "the release " + release.ToString() + " is not later than " +
           running.ToString() + ", which runs";
  }
  if (!IsLaterProduct(release, running)) {
    return "the release " + release.ToString() + " has the product version " +
           ProductVersion(release) + ", not above " + ProductVersion(running) +
           " of the running " + running.ToString() +
           ": Windows Installer would not upgrade to it";
  }
  return std::nullopt;
}

UpdateRefusal CheckNotReplayed(const UpdateVersion& release,
                               const std::optional<UpdateVersion>& highest) {
  // An equal version passes, so a feed already seen can go on offering its release.
  if (!highest || release >= *highest) return std::nullopt;
  return "the feed offers " + release.ToString() + ", below " +
         highest->ToString() + " of a feed seen before: an old feed again";
}

UpdateRefusal CheckMinimumVersion(const UpdateFeed& feed,
                                  const UpdateVersion& running) {
  if (running >= feed.minimum_version) return std::nullopt;
  return "the release " + feed.version.ToString() + " needs " +
         feed.minimum_version.ToString() + " or later to update from, not " +
         running.ToString();
}

UpdateRefusal CheckNotBad(const UpdateVersion& release,
                          const std::vector<UpdateVersion>& bad_versions) {
  for (const UpdateVersion& bad : bad_versions) {
    if (bad == release) {
      return "the release " + release.ToString() +
             " was rolled back here before";
    }
  }
  return std::nullopt;
}

uint32_t RolloutBucket(std::string_view installation_guid,
                       const UpdateVersion& release) {
  // The hashed text fixes every draw: another separator or version format would move installations
  // to other buckets in the middle of a rollout.
  const Sha256Digest digest =
      Sha256(std::string(installation_guid) + " " + release.ToString());
  uint64_t number = 0;
  // Shifts before it ORs, so digest[0] ends up highest; eight bytes fill the 64 bits exactly.
  for (size_t i = 0; i < 8; ++i) number = number << 8 | digest[i];
  return static_cast<uint32_t>(number % 100);
}

UpdateRefusal CheckRollout(const UpdateFeed& feed,
                           std::string_view installation_guid) {
  // Must come before the identifier check, so that a full rollout also reaches installations
  // without one.
  if (feed.rollout_percent >= 100) return std::nullopt;
  if (!IsInstallationGuid(installation_guid)) {
    return "the release " + feed.version.ToString() + " goes to " +
           std::to_string(feed.rollout_percent) +
           " percent of installations so far, and this one has no "
           "identifier yet";
  }
  const uint32_t bucket = RolloutBucket(installation_guid, feed.version);
  // Strictly below: 0 percent admits no bucket, and bucket 93 gets in from 94 percent on.
  if (bucket < feed.rollout_percent) return std::nullopt;
  return "the release " + feed.version.ToString() + " goes to " +
         std::to_string(feed.rollout_percent) +
         " percent of installations so far, not yet to this one (bucket " +
         std::to_string(bucket) + ")";
}

UpdateRefusal CheckUpdate(const UpdateFeed& feed,
                          const UpdateContext& context) {
  if (UpdateRefusal refusal = CheckNotExpired(feed, context.now)) {
    return refusal;
  }
  if (UpdateRefusal refusal = CheckNewer(feed.version, context.running)) {
    return refusal;
  }
  if (UpdateRefusal refusal =
          CheckNotReplayed(feed.version, context.highest_seen)) {
    return refusal;
  }
  if (UpdateRefusal refusal = CheckMinimumVersion(feed, context.running)) {
    return refusal;
  }
  if (UpdateRefusal refusal = CheckNotBad(feed.version, context.bad_versions)) {
    return refusal;
  }
  // Comes last, so an installation hears that it must wait its turn only when nothing else rules
  // the release out.
  return CheckRollout(feed, context.installation_guid);
}
