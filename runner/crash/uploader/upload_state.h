// What the crash uploader remembers between runs, in the text file
// "uploads.state" of the crash reports folder: the installation's random
// identifier, the times of recent upload attempts (for the hourly limit) and,
// for each dump that failed to go, how often it failed, when it may be tried
// again and why it failed last. One record a line, times in seconds since
// 1970 (UTC):
//
//   guid 1b4e28ba-2fa1-4d2b-883f-0016d3cca427
//   attempt 1766000000
//   retry VELKO-20261216T163640Z-4242.dmp 2 1766003600 the server answered 500
//
// The file is only ever replaced whole, so a reader sees one complete
// version. Reading never fails: blank lines, '#' comments, unknown records and
// malformed ones are skipped (a damaged file costs at most the identifier,
// which is then made anew, and some back-off), and at most
// kMaxStateRecords of each kind are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Longest file read, in bytes; the rest is ignored.
inline constexpr size_t kMaxUploadStateBytes = 64 * 1024;
// Most attempts and most retries kept.
inline constexpr size_t kMaxStateRecords = 64;
// Longest reason kept, in bytes.
inline constexpr size_t kMaxRetryReasonBytes = 200;

struct UploadRetry {
  std::string dump;        // a dump's file name (IsDumpFileName)
  uint32_t failures = 0;   // 1 or more
  int64_t not_before = 0;  // no attempt before this time
  std::string reason;      // printable ASCII, may be empty
};

struct UploadState {
  std::string guid;  // empty, or IsInstallationGuid
  std::vector<int64_t> attempts;
  std::vector<UploadRetry> retries;
};

UploadState ParseUploadState(std::string_view text);
// The file's text; ParseUploadState of it gives `state` back (reasons made
// printable and cut to kMaxRetryReasonBytes first).
std::string FormatUploadState(const UploadState& state);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex (a random UUID).
bool IsInstallationGuid(std::string_view text);
// A random UUID from 16 random bytes.
std::string MakeInstallationGuid(const unsigned char (&random)[16]);

// A name the crash reports folder gives dumps: 1 to 64 characters of
// letters, digits, '-', '_' and '.', ending in ".dmp", not starting with '.'.
bool IsDumpFileName(std::string_view name);
