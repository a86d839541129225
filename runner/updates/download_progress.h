// The decisions of an MSI download, without the network: where to start
// given what is already on disk, what a server's answer to a Range request
// means, and whether the bytes that arrived are the feed's MSI.
//
//   DownloadStart start = PlanDownload(feed.msi_size, partial_file_size);
//   DownloadSink sink(feed.msi_size, feed.msi_sha256);
//   if (start.kind == DownloadStart::kResume) {
//     ... sink.AddExisting(chunk) for each chunk of the partial file ...
//     ... request with RangeHeader(start.offset) ...
//     switch (AnswerToRange(start.offset, feed.msi_size, status,
//                           content_range)) { ... }
//   }
//   for each chunk received: if (!sink.Append(chunk)) stop: too long;
//                            else write it to the partial file
//   if (sink.Check() == DownloadCheck::kVerified) rename it to the MSI
//
// The sink writes nothing itself: the caller appends what Append takes to the
// partial file, and drops the file whenever the decisions say start over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/updates/sha256.h"

struct DownloadStart {
  enum Kind {
    kFresh,     // no usable partial file: download from byte 0, no Range
    kResume,    // the partial file is a start: ask for bytes from `offset`
    kComplete,  // the partial file has every byte: verify it, download none
  };
  Kind kind = kFresh;
  uint64_t offset = 0;  // bytes kept from the partial file
};

// Given the feed's size and the partial file's (0 when there is none): a
// partial file longer than the MSI cannot be it and is started over.
DownloadStart PlanDownload(uint64_t expected_size, uint64_t partial_size);

// "Range: bytes=N-": the request header for the bytes from `offset` on.
std::string RangeHeader(uint64_t offset);

// A Content-Range "bytes FIRST-LAST/COMPLETE" (RFC 9110): decimal numbers,
// FIRST <= LAST < COMPLETE.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t complete = 0;
};

// Longest Content-Range value read, in bytes.
inline constexpr size_t kMaxContentRangeBytes = 100;

// Strictly that form: "bytes" in any case, one space, digits (no sign, no
// spaces, at most 2^64 - 1), nothing around or after it. "bytes */N" (the
// answer to a range that cannot be met) and anything else give nullopt.
std::optional<ContentRange> ParseContentRange(std::string_view text);

enum class RangeAnswer {
  kAppend,     // 206 with the bytes asked for: append the body
  kReplace,    // 200: the server sent the whole MSI: truncate, take the body
  kStartOver,  // 416 or another range: drop the partial file and the body,
               // download from byte 0
  kFailed,     // any other status: keep the partial file, try again later
};

// What the answer to a request for the bytes from `offset` on (RangeHeader;
// 0: a request without Range) of an MSI of `expected_size` bytes means. A
// 206 must carry exactly "bytes OFFSET-(SIZE-1)/SIZE" in Content-Range
// (nullopt: none).
RangeAnswer AnswerToRange(uint64_t offset, uint64_t expected_size, int status,
                          std::optional<std::string_view> content_range);

enum class DownloadCheck {
  kVerified,     // every byte, and the SHA-256 matches
  kIncomplete,   // fewer bytes than the feed says
  kTooLong,      // more bytes than the feed says arrived
  kWrongDigest,  // the size is right but the SHA-256 is not
};

// One sentence for a check other than kVerified, for the update state.
const char* DescribeDownloadCheck(DownloadCheck check);

// Takes the MSI's bytes in order, first those of a partial file already on
// disk (AddExisting), then those that arrive (Append), and hashes them on the
// way. Neither goes past the feed's size: bytes beyond it are refused whole
// and the download is then too long, whatever comes after.
class DownloadSink {
 public:
  DownloadSink(uint64_t expected_size, const Sha256Digest& expected_sha256);

  // A piece of the partial file, from its start on; false (and nothing
  // taken) once Append took bytes, or past the expected size.
  bool AddExisting(std::string_view bytes);
  // A piece that arrived; false (and nothing taken) when it goes past the
  // expected size, or after such a piece.
  bool Append(std::string_view bytes);

  // Bytes taken so far: the offset of the next one.
  uint64_t size() const { return hasher_.size(); }
  DownloadCheck Check() const;

 private:
  bool Take(std::string_view bytes);

  uint64_t expected_size_;
  Sha256Digest expected_sha256_;
  Sha256Hasher hasher_;
  bool appending_ = false;
  bool too_long_ = false;
};
