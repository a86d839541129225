/*
 * Turns the uploader's state into line records and back, and checks or makes the names and
 * identifiers in them. ParseUploadState cuts the text into lines, takes the first word as the
 * record's kind and hands the rest to a strict parser; a record that fails is skipped without
 * touching the others. FormatUploadState writes the same grammar, with the same checks for the
 * identifier and the reason. Limits on record counts are applied while parsing, not while
 * formatting.
 */
#include "runner/crash/uploader/upload_state.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Splits off the text up to the first space of `*rest`, which keeps what
// follows that space.
std::string_view NextField(std::string_view* rest) {
  // With no space find gives npos, and substr then takes the whole text. Two spaces in a row yield
  // an empty field, which the number parsers refuse.
  const size_t space = rest->find(' ');
  const std::string_view field = rest->substr(0, space);
  *rest = space == std::string_view::npos ? std::string_view()
                                          : rest->substr(space + 1);
  return field;
}

// Plain decimal digits no larger than `max`.
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. For max 4294967295, the digits 429496729
    // may be followed by 5 (4294967290 / 10 = 429496729) but not by 6 (4294967289 / 10 =
    // 429496728). `max` must be at least 9, or max - digit could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A time: decimal, with '-' before times before 1970.
std::optional<int64_t> ParseTime(std::string_view text) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (!text.empty() && text[0] == '-') {
    const std::optional<uint64_t> magnitude =
        ParseDecimal(text.substr(1), kMax + 1);
    if (!magnitude) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit int64_t, so the minimum is returned directly
    // instead of by negation.
    if (*magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*magnitude);
  }
  const std::optional<uint64_t> value = ParseDecimal(text, kMax);
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// Other bytes become '?', and the text is cut to kMaxRetryReasonBytes.
std::string PrintableReason(std::string_view text) {
  std::string reason(text.substr(0, kMaxRetryReasonBytes));
  for (char& c : reason) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) c = '?';
  }
  return reason;
}

std::optional<UploadRetry> ParseRetry(std::string_view fields) {
  UploadRetry retry;
  retry.dump = std::string(NextField(&fields));
  // The name check also refuses an empty field, as in a bare "retry".
  if (!IsDumpFileName(retry.dump)) return std::nullopt;
  const std::optional<uint64_t> failures =
      ParseDecimal(NextField(&fields), std::numeric_limits<uint32_t>::max());
  // A retry record stands for at least one failure, so 0 is malformed.
  if (!failures || *failures == 0) return std::nullopt;
  retry.failures = static_cast<uint32_t>(*failures);
  const bool has_reason = fields.find(' ') != std::string_view::npos;
  const std::optional<int64_t> not_before = ParseTime(NextField(&fields));
  if (!not_before) return std::nullopt;
  retry.not_before = *not_before;
  // What is left after the time is the reason, inner and leading spaces included.
  if (has_reason) retry.reason = PrintableReason(fields);
  return retry;
}

// The last record for each dump, in the order of those records, at most
// kMaxStateRecords of them (the latest).
std::vector<UploadRetry> LatestRetries(const std::vector<UploadRetry>& all) {
  std::vector<UploadRetry> kept;
  // Walks from the newest back, so the first record met for a dump is its latest; the reversed
  // copy restores file order. Records a1, b, a2 give kept = a2, b and the result b, a2.
  for (size_t i = all.size(); i-- > 0 && kept.size() < kMaxStateRecords;) {
    bool later_seen = false;
    for (const UploadRetry& later : kept) {
      if (later.dump == all[i].dump) later_seen = true;
    }
    if (!later_seen) kept.push_back(all[i]);
  }
  return std::vector<UploadRetry>(kept.rbegin(), kept.rend());
}

}  // namespace

UploadState ParseUploadState(std::string_view text) {
  if (text.size() > kMaxUploadStateBytes) {
    // A line cut at the limit could read as a different record.
    text = text.substr(0, kMaxUploadStateBytes);
    // Keeps only lines whose end lies within the limit; with no line end there, nothing is read.
    const size_t last_end = text.rfind('\n');
    text = last_end == std::string_view::npos ? std::string_view()
                                              : text.substr(0, last_end + 1);
  }
  UploadState state;
  std::vector<UploadRetry> retries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    // One '\r' goes, for files saved with CRLF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view fields = line;
    const std::string_view kind = NextField(&fields);
    if (kind == "guid") {
      // A later valid guid line replaces an earlier one; a malformed one leaves it.
      if (IsInstallationGuid(fields)) state.guid = std::string(fields);
    } else if (kind == "attempt") {
      if (const std::optional<int64_t> time = ParseTime(fields)) {
        state.attempts.push_back(*time);
      }
    } else if (kind == "retry") {
      if (std::optional<UploadRetry> retry = ParseRetry(fields)) {
        retries.push_back(std::move(*retry));
      }
    }
  }
  if (state.attempts.size() > kMaxStateRecords) {
    state.attempts.erase(state.attempts.begin(),
                         state.attempts.end() - kMaxStateRecords);
  }
  state.retries = LatestRetries(retries);
  return state;
}

std::string FormatUploadState(const UploadState& state) {
  std::string text =
      "# VELKO crash uploads (written by VELKO; safe to delete)\n";
  if (IsInstallationGuid(state.guid)) text += "guid " + state.guid + "\n";
  for (int64_t attempt : state.attempts) {
    text += "attempt " + std::to_string(attempt) + "\n";
  }
  for (const UploadRetry& retry : state.retries) {
    text += "retry " + retry.dump + " " + std::to_string(retry.failures) + " " +
            std::to_string(retry.not_before);
    // Made printable before writing, since a line break in the reason would split the record in
    // two.
    const std::string reason = PrintableReason(retry.reason);
    if (!reason.empty()) text += " " + reason;
    text += "\n";
  }
  return text;
}

bool IsInstallationGuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsLowerHex(text[i])) return false;
  }
  const char variant = text[19];
  return text[14] == '4' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string MakeInstallationGuid(const unsigned char (&random)[16]) {
  unsigned char bytes[16];
  for (size_t i = 0; i < 16; ++i) bytes[i] = random[i];
  // Sets the bits IsInstallationGuid looks for: 0xff becomes 0x4f here and 0xbf below.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122
  std::string guid;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) guid += '-';
    guid += kHex[bytes[i] >> 4];
    guid += kHex[bytes[i] & 0x0f];
  }
  return guid;
}

bool IsDumpFileName(std::string_view name) {
  constexpr std::string_view kExtension = ".dmp";
  // The 64 includes ".dmp", leaving 60 characters before it; the leading-dot rule also refuses a
  // bare ".dmp".
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  if (name.size() < kExtension.size() ||
      name.substr(name.size() - kExtension.size()) != kExtension) {
    return false;
  }
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         IsDigit(c) || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}
