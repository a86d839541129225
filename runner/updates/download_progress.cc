/*
 * Turns sizes, a response status and a Content-Range into the next step of a download, and keeps a
 * running hash of its bytes. The planning and answer functions hold no state. DownloadSink does:
 * AddExisting and Append both go through Take, which enforces the size limit before hashing, and
 * Check judges what was taken.
 */
#include "runner/updates/download_progress.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/updates/sha256.h"

namespace {

// Decimal digits, at least one, fitting in 64 bits.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. For a digit of 6 the limit is
    // 1844674407370955160, so 18446744073709551616 is refused; for 5 the limit is one higher and
    // 2^64 - 1 passes.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool IsBytesUnit(std::string_view text) {
  constexpr std::string_view kUnit = "bytes";
  if (text.size() != kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i];
    if (c != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

DownloadStart PlanDownload(uint64_t expected_size, uint64_t partial_size) {
  // Zero is tested before equality, so an expected size of 0 with no partial file plans a fresh
  // start, not a complete one.
  if (partial_size == 0 || partial_size > expected_size) {
    return {DownloadStart::kFresh, 0};
  }
  if (partial_size == expected_size) {
    return {DownloadStart::kComplete, partial_size};
  }
  return {DownloadStart::kResume, partial_size};
}

std::string RangeHeader(uint64_t offset) {
  return "Range: bytes=" + std::to_string(offset) + "-";
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  if (text.size() > kMaxContentRangeBytes) return std::nullopt;
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || !IsBytesUnit(text.substr(0, space))) {
    return std::nullopt;
  }
  const std::string_view range = text.substr(space + 1);
  // The first of each: a second dash or slash falls into one of the number pieces, where
  // ParseNumber refuses it.
  const size_t dash = range.find('-');
  const size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos ||
      slash < dash) {
    return std::nullopt;
  }
  const std::optional<uint64_t> first = ParseNumber(range.substr(0, dash));
  const std::optional<uint64_t> last =
      ParseNumber(range.substr(dash + 1, slash - dash - 1));
  const std::optional<uint64_t> complete = ParseNumber(range.substr(slash + 1));
  if (!first || !last || !complete || *first > *last || *last >= *complete) {
    return std::nullopt;
  }
  return ContentRange{*first, *last, *complete};
}

RangeAnswer AnswerToRange(uint64_t offset, uint64_t expected_size, int status,
                          std::optional<std::string_view> content_range) {
  if (status == 200) return RangeAnswer::kReplace;
  // Standing before the 416 test, this also keeps a 416 to a request without Range from meaning
  // start over, which would only repeat that request.
  if (offset == 0) return RangeAnswer::kFailed;  // nothing was asked of 206
  if (status == 416) return RangeAnswer::kStartOver;
  if (status != 206) return RangeAnswer::kFailed;
  const std::optional<ContentRange> range =
      content_range ? ParseContentRange(*content_range) : std::nullopt;
  // A parsed range has complete > last, so once complete equals expected_size that size is at
  // least 1 and the subtraction cannot wrap.
  if (!range || range->first != offset || range->complete != expected_size ||
      range->last != expected_size - 1) {
    return RangeAnswer::kStartOver;
  }
  return RangeAnswer::kAppend;
}

const char* DescribeDownloadCheck(DownloadCheck check) {
  switch (check) {
    case DownloadCheck::kVerified:
      return "the MSI matches the feed";
    case DownloadCheck::kIncomplete:
      return "the download ended before the MSI's size";
    case DownloadCheck::kTooLong:
      return "the server sent more bytes than the feed's size of the MSI";
    case DownloadCheck::kWrongDigest:
      return "the MSI's SHA-256 is not the feed's";
  }
  return "the download's check is unknown";
}

DownloadSink::DownloadSink(uint64_t expected_size,
                           const Sha256Digest& expected_sha256)
    : expected_size_(expected_size), expected_sha256_(expected_sha256) {}

bool DownloadSink::AddExisting(std::string_view bytes) {
  if (appending_) return false;
  return Take(bytes);
}

bool DownloadSink::Append(std::string_view bytes) {
  // Set even when Take refuses the piece, so one call to Append ends the AddExisting phase for
  // good.
  appending_ = true;
  return Take(bytes);
}

bool DownloadSink::Take(std::string_view bytes) {
  if (too_long_) return false;
  // Compares with the room left instead of adding, so no sum can overflow. The count never passes
  // expected_size_, because the hasher is fed only after this test. With 200 expected and 20
  // taken, 181 bytes are refused whole.
  if (bytes.size() > expected_size_ - hasher_.size()) {
    too_long_ = true;
    return false;
  }
  hasher_.Update(bytes);
  return true;
}

DownloadCheck DownloadSink::Check() const {
  // The flag goes first: a refused piece is not counted, so the bytes before it could otherwise
  // read as incomplete or even verified.
  if (too_long_) return DownloadCheck::kTooLong;
  if (hasher_.size() < expected_size_) return DownloadCheck::kIncomplete;
  if (hasher_.Digest() != expected_sha256_) return DownloadCheck::kWrongDigest;
  return DownloadCheck::kVerified;
}
