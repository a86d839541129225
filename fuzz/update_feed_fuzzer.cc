// Feeds arbitrary bytes to the update feed's reader as a downloaded feed:
// SplitSignedFeed on the whole, ParseUpdateFeed on the signed bytes (as if
// the signature had verified) and on the whole input too. Neither may crash;
// what they accept must hold the format's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runner/updates/feed_time.h"
#include "runner/updates/update_feed.h"
#include "runner/updates/update_rules.h"

namespace {

void CheckFeed(const UpdateFeed& feed, std::string_view signed_bytes) {
  if (feed.msi_size == 0 || feed.msi_size > kMaxMsiBytes) abort();
  if (feed.rollout_percent > 100) abort();
  if (feed.expires <= feed.released) abort();
  if (feed.minimum_version > feed.version) abort();
  if (feed.msi.empty() || feed.notes.size() > signed_bytes.size()) abort();
  if (ParseFeedTime(FormatFeedTime(feed.released)) != feed.released) abort();
  if (ParseUpdateVersion(feed.version.ToString()) != feed.version) abort();
  // The rules take any feed the reader accepts.
  UpdateContext context;
  context.now = feed.released;
  context.installation_guid = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  (void)CheckUpdate(feed, context);
  if (RolloutBucket(context.installation_guid, feed.version) >= 100) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<SignedFeed> split = SplitSignedFeed(input, &error);
  if (split) {
    if (split->signed_bytes.empty() ||
        split->signed_bytes.size() >= input.size() ||
        input.substr(0, split->signed_bytes.size()) != split->signed_bytes) {
      abort();
    }
    if (const std::optional<UpdateFeed> feed =
            ParseUpdateFeed(split->signed_bytes, &error)) {
      CheckFeed(*feed, split->signed_bytes);
    } else if (error.empty()) {
      abort();
    }
  } else if (error.empty()) {
    abort();
  }
  error.clear();
  if (const std::optional<UpdateFeed> feed = ParseUpdateFeed(input, &error)) {
    CheckFeed(*feed, input);
  } else if (error.empty()) {
    abort();
  }
  return 0;
}
