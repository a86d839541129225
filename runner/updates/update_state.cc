/*
 * Turns the updater's state text into an UpdateState and back. ParseUpdateState cuts off one line
 * at a time, takes its first word as the kind and hands the remainder to a parser that returns
 * nullopt for malformed fields, which leaves the state as it was. NextField shortens the caller's
 * view, so the order of its calls is the order of the fields in the line. FormatUpdateState
 * applies the same validity tests, reason cleaning and version limit, so both directions keep one
 * set of rules.
 */
#include "runner/updates/update_state.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/https/server_url.h"
#include "runner/updates/msi_location.h"
#include "runner/updates/sha256.h"
#include "runner/updates/update_feed.h"
#include "runner/updates/update_version.h"

namespace {

// In the order of FoundUpdateState: ParseFound casts the index to the enum and FormatUpdateState
// indexes by it. A new state needs its name at the same position and the bound of 4 in ParseFound
// raised.
constexpr std::string_view kStateNames[] = {"found", "downloading", "verified",
                                            "failed"};

// Splits off the text up to the first space of `*rest`, which keeps what
// follows that space.
std::string_view NextField(std::string_view* rest) {
  // Without a space, substr takes the whole text and `*rest` becomes empty. Two spaces in a row
  // give an empty field instead of being skipped, so the time in "checked  outcome" is empty and
  // refused.
  const size_t space = rest->find(' ');
  const std::string_view field = rest->substr(0, space);
  *rest = space == std::string_view::npos ? std::string_view()
                                          : rest->substr(space + 1);
  return field;
}

// Plain decimal digits no larger than `max`.
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  // The largest uint64_t, 18446744073709551615, has 20 digits. Leading zeros are accepted within
  // that length: "007" reads as 7.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so `value` cannot wrap. With `max` 4294967295 and `value`
    // 429496729, the digit 5 passes, while 6 lowers the bound to 429496728 and is refused. `max`
    // must be at least 9, or the subtraction would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A time: decimal, with '-' before times before 1970.
std::optional<int64_t> ParseTime(std::string_view text) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (!text.empty() && text[0] == '-') {
    // The negative range reaches one further than the positive, hence kMax + 1.
    const std::optional<uint64_t> magnitude =
        ParseDecimal(text.substr(1), kMax + 1);
    if (!magnitude) return std::nullopt;
    // 9223372036854775808 has no positive int64_t to negate, so the minimum is returned directly.
    if (*magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*magnitude);
  }
  const std::optional<uint64_t> value = ParseDecimal(text, kMax);
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

std::optional<uint32_t> ParseCount(std::string_view text) {
  const std::optional<uint64_t> value =
      ParseDecimal(text, std::numeric_limits<uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// Other bytes become '?', and the text is cut to kMaxUpdateReasonBytes.
std::string PrintableReason(std::string_view text) {
  std::string reason(text.substr(0, kMaxUpdateReasonBytes));
  // Each byte is replaced by one byte, so the length stays within the limit. Line feeds must go:
  // one inside a reason would end the record and start another when read back.
  for (char& c : reason) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) c = '?';
  }
  return reason;
}

// A file name beside the feed, or a URL (it has no spaces, or the URL rules
// would have refused it).
bool IsMsiReference(std::string_view msi) {
  if (IsMsiFileName(msi)) return true;
  if (msi.substr(0, 8) != "https://" && msi.substr(0, 7) != "http://") {
    return false;
  }
  std::string error;
  return ParseServerUrl(msi, &error).has_value();
}

bool IsValid(const FoundUpdate& found) {
  // A size of 0 gets through ParseDecimal and is caught here.
  return IsMsiReference(found.msi) && found.msi_size >= 1 &&
         found.msi_size <= kMaxMsiBytes;
}

bool IsValid(const Probation& probation) {
  return probation.early_crashes <= probation.starts;
}

std::optional<FoundUpdate> ParseFound(std::string_view fields) {
  FoundUpdate found;
  const std::optional<UpdateVersion> version =
      ParseUpdateVersion(NextField(&fields));
  if (!version) return std::nullopt;
  found.version = *version;
  found.msi = std::string(NextField(&fields));
  const std::optional<uint64_t> size =
      ParseDecimal(NextField(&fields), kMaxMsiBytes);
  if (!size) return std::nullopt;
  found.msi_size = *size;
  const std::optional<Sha256Digest> digest = ParseSha256Hex(NextField(&fields));
  if (!digest) return std::nullopt;
  found.msi_sha256 = *digest;
  const bool has_reason = fields.find(' ') != std::string_view::npos;
  const std::string_view state = NextField(&fields);
  size_t index = 0;
  while (index < 4 && kStateNames[index] != state) ++index;
  // An unknown state drops the whole record, not just the state.
  if (index == 4) return std::nullopt;
  found.state = static_cast<FoundUpdateState>(index);
  // Text after any other state is ignored rather than refused: "verified why" reads as verified
  // with an empty `failure`.
  if (found.state == FoundUpdateState::kFailed && has_reason) {
    found.failure = PrintableReason(fields);
  }
  if (!IsValid(found)) return std::nullopt;
  return found;
}

std::optional<InstalledUpdate> ParseInstalled(std::string_view fields) {
  const std::optional<UpdateVersion> from =
      ParseUpdateVersion(NextField(&fields));
  const std::optional<UpdateVersion> to =
      ParseUpdateVersion(NextField(&fields));
  // Takes all that remains instead of one field, so an extra field, as in "1 2", leaves a space in
  // the number and the record is refused.
  const std::optional<int64_t> time = ParseTime(fields);
  if (!from || !to || !time) return std::nullopt;
  return InstalledUpdate{*from, *to, *time};
}

std::optional<Probation> ParseProbation(std::string_view fields) {
  const std::optional<UpdateVersion> version =
      ParseUpdateVersion(NextField(&fields));
  const std::optional<uint32_t> early_crashes = ParseCount(NextField(&fields));
  const std::optional<uint32_t> starts = ParseCount(NextField(&fields));
  const std::optional<uint32_t> process = ParseCount(NextField(&fields));
  // As in ParseInstalled, the last number takes the whole remainder, so trailing text spoils the
  // record.
  const std::optional<int64_t> started = ParseTime(fields);
  if (!version || !early_crashes || !starts || !process || !started) {
    return std::nullopt;
  }
  const Probation probation = {*version, *early_crashes, *starts, *process,
                               *started};
  if (!IsValid(probation)) return std::nullopt;
  return probation;
}

// Each version once, at its last place, and the latest kMaxBadVersions.
std::vector<UpdateVersion> LatestDistinct(
    const std::vector<UpdateVersion>& all) {
  std::vector<UpdateVersion> kept;
  // Walks from the newest entry to the oldest, so the first sight of a version is its last place.
  // The decrement follows the test, so the body sees size - 1 down to 0 and an empty list ends at
  // once. Versions 5, 1, 2, 5 are kept as 5, 2, 1.
  for (size_t i = all.size(); i-- > 0 && kept.size() < kMaxBadVersions;) {
    bool later_seen = false;
    for (const UpdateVersion& later : kept) {
      if (later == all[i]) later_seen = true;
    }
    if (!later_seen) kept.push_back(all[i]);
  }
  // Reversed to oldest first, the order UpdateState keeps: 1, 2, 5 in that example.
  return std::vector<UpdateVersion>(kept.rbegin(), kept.rend());
}

}  // namespace

UpdateState ParseUpdateState(std::string_view text) {
  if (text.size() > kMaxUpdateStateBytes) {
    // A line cut at the limit could read as a different record.
    text = text.substr(0, kMaxUpdateStateBytes);
    const size_t last_end = text.rfind('\n');
    // The line feed itself is kept, and without one inside the limit nothing is read at all.
    text = last_end == std::string_view::npos ? std::string_view()
                                              : text.substr(0, last_end + 1);
  }
  UpdateState state;
  std::vector<UpdateVersion> bad_versions;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    // Files with CRLF line ends are read too: "on\r" would match neither "on" nor "off".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view fields = line;
    // Kinds are compared exactly, so blank lines, '#' comments and unknown words match no branch
    // and fall through.
    const std::string_view kind = NextField(&fields);
    if (kind == "highest") {
      if (std::optional<UpdateVersion> version = ParseUpdateVersion(fields)) {
        state.highest_seen = *version;
      }
    } else if (kind == "bad") {
      if (std::optional<UpdateVersion> version = ParseUpdateVersion(fields)) {
        // Bounded here already, so a file of nothing else costs little.
        if (bad_versions.size() >= 4 * kMaxBadVersions) {
          // At 64 entries the list shrinks to at most 16. The result stays the same, because a
          // version dropped here has a later copy or 16 distinct versions after it.
          bad_versions = LatestDistinct(bad_versions);
        }
        bad_versions.push_back(*version);
      }
    } else if (kind == "automatic") {
      if (fields == "on" || fields == "off") {
        state.automatic_checks = fields == "on";
      }
    } else if (kind == "checked") {
      const bool has_outcome = fields.find(' ') != std::string_view::npos;
      if (std::optional<int64_t> time = ParseTime(NextField(&fields))) {
        state.last_check = *time;
        // Set even without an outcome, so that "checked 6" after "checked 5 old" doesn't keep the
        // older text.
        state.last_check_outcome =
            has_outcome ? PrintableReason(fields) : std::string();
      }
    } else if (kind == "found") {
      if (std::optional<FoundUpdate> found = ParseFound(fields)) {
        state.found = std::move(*found);
      }
    } else if (kind == "installed") {
      if (std::optional<InstalledUpdate> installed = ParseInstalled(fields)) {
        state.installed = *installed;
      }
    } else if (kind == "probation") {
      if (std::optional<Probation> probation = ParseProbation(fields)) {
        state.probation = *probation;
      }
    } else if (kind == "previous-msi") {
      if (IsMsiFileName(fields)) state.previous_msi = std::string(fields);
    }
  }
  state.bad_versions = LatestDistinct(bad_versions);
  return state;
}

std::string FormatUpdateState(const UpdateState& state) {
  std::string text = "# VELKO updates (written by VELKO)\n";
  if (state.highest_seen) {
    text += "highest " + state.highest_seen->ToString() + "\n";
  }
  for (const UpdateVersion& bad : LatestDistinct(state.bad_versions)) {
    text += "bad " + bad.ToString() + "\n";
  }
  // No line is written while nobody has chosen, so nullopt survives the round trip.
  if (state.automatic_checks) {
    text += *state.automatic_checks ? "automatic on\n" : "automatic off\n";
  }
  if (state.last_check) {
    text += "checked " + std::to_string(*state.last_check);
    const std::string outcome = PrintableReason(state.last_check_outcome);
    if (!outcome.empty()) text += " " + outcome;
    text += "\n";
  }
  // IsValid also keeps spaces out of `msi`; one there would shift each field after it when read
  // back.
  if (state.found && IsValid(*state.found)) {
    const FoundUpdate& found = *state.found;
    // The order of the fields must match the NextField calls in ParseFound.
    text += "found " + found.version.ToString() + " " + found.msi + " " +
            std::to_string(found.msi_size) + " " + Sha256Hex(found.msi_sha256) +
            " " + std::string(kStateNames[static_cast<size_t>(found.state)]);
    const std::string failure = PrintableReason(found.failure);
    // Tested after cleaning, so that an empty reason leaves no trailing space.
    if (found.state == FoundUpdateState::kFailed && !failure.empty()) {
      text += " " + failure;
    }
    text += "\n";
  }
  if (state.installed) {
    text += "installed " + state.installed->from.ToString() + " " +
            state.installed->to.ToString() + " " +
            std::to_string(state.installed->time) + "\n";
  }
  if (state.probation && IsValid(*state.probation)) {
    text += "probation " + state.probation->version.ToString() + " " +
            std::to_string(state.probation->early_crashes) + " " +
            std::to_string(state.probation->starts) + " " +
            std::to_string(state.probation->last_process) + " " +
            std::to_string(state.probation->last_start) + "\n";
  }
  // An empty name is no MSI file name, so this test also leaves out the line when there is no
  // previous MSI.
  if (IsMsiFileName(state.previous_msi)) {
    text += "previous-msi " + state.previous_msi + "\n";
  }
  return text;
}
