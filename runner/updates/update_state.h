// What the updater remembers between runs, in the text file "updates.state"
// of %LOCALAPPDATA%\VELKO\Updates: the newest release any verified feed
// offered (an older feed played back offers nothing), the releases rolled
// back for crashing, whether automatic checks are on, the last check, the
// update found and how far its download got, the last update installed, the
// probation of a new version and the MSI of the previous one, kept for a
// rollback. One record a line, times in seconds since 1970 (UTC):
//
//   highest 1.7.0+2060
//   bad 1.6.1+2058
//   automatic off
//   checked 1797552000 the release is not later than this VELKO
//   found 1.7.0+2060 VELKO-1.7.0+2060-x64.msi 48234496 2d71...81 failed why
//   installed 1.6.0+2056 1.7.0+2060 1797552000
//   probation 1.7.0+2060 1 3 4242 1797552000
//   previous-msi VELKO-1.6.0+2056-x64.msi
//
// `found` names the release, the feed's `msi` (a file name beside the feed or
// a URL), its size, its SHA-256 and the download's state (found,
// downloading, verified, failed); a failed one ends with the reason.
// `probation` names the new version, its consecutive early crashes, its
// starts, and the process id and time of its last start.
//
// The caller replaces the file whole, so a reader sees one complete version.
// Reading never fails: blank lines, '#' comments, unknown records and
// malformed ones are skipped, the last of a record that appears once wins,
// at most kMaxUpdateStateBytes are read and at most kMaxBadVersions kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/updates/sha256.h"
#include "runner/updates/update_version.h"

// Longest file read, in bytes; the rest is ignored.
inline constexpr size_t kMaxUpdateStateBytes = 64 * 1024;
// Most rolled-back versions kept (the latest).
inline constexpr size_t kMaxBadVersions = 16;
// Longest check outcome or failure reason kept, in bytes.
inline constexpr size_t kMaxUpdateReasonBytes = 200;

enum class FoundUpdateState { kFound, kDownloading, kVerified, kFailed };

struct FoundUpdate {
  UpdateVersion version;
  std::string msi;        // the feed's: IsMsiFileName, or a ParseServerUrl URL
  uint64_t msi_size = 0;  // 1 to kMaxMsiBytes
  Sha256Digest msi_sha256 = {};
  FoundUpdateState state = FoundUpdateState::kFound;
  std::string failure;  // kFailed only: printable ASCII, may be empty
};

struct InstalledUpdate {
  UpdateVersion from;
  UpdateVersion to;
  int64_t time = 0;
};

struct Probation {
  UpdateVersion version;
  uint32_t early_crashes = 0;  // consecutive, not above `starts`
  uint32_t starts = 0;
  uint32_t last_process = 0;  // the process id of the last start
  int64_t last_start = 0;     // its time
};

struct UpdateState {
  std::optional<UpdateVersion> highest_seen;
  std::vector<UpdateVersion> bad_versions;  // distinct, oldest first
  std::optional<bool> automatic_checks;     // nullopt: nobody chose
  std::optional<int64_t> last_check;
  std::string last_check_outcome;  // printable ASCII, may be empty
  std::optional<FoundUpdate> found;
  std::optional<InstalledUpdate> installed;
  std::optional<Probation> probation;
  std::string previous_msi;  // empty, or IsMsiFileName
};

UpdateState ParseUpdateState(std::string_view text);
// The file's text; ParseUpdateState of it gives `state` back, with texts made
// printable and cut to kMaxUpdateReasonBytes, and without the records that
// are not valid (an `msi` or `previous_msi` of another form, a size out of
// range, more early crashes than starts) or beyond the bounds.
std::string FormatUpdateState(const UpdateState& state);
