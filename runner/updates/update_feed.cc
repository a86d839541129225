/*
 * Takes a signed update feed apart and reads its lines into an UpdateFeed. SplitSignedFeed cuts
 * off the last line and decodes its signature; the bytes before it, their final LF included, are
 * the form ParseUpdateFeed accepts. Neither compares the signature with a key, so that check
 * belongs between the two calls. Parsing goes line by line: the first names the format, later ones
 * are notes or fields that ReadField checks, and rules across fields come last. The first failure
 * ends the work with no result and a message in `error`, which may be null.
 */
#include "runner/updates/update_feed.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/https/server_url.h"
#include "runner/updates/feed_time.h"
#include "runner/updates/msi_location.h"
#include "runner/updates/sha256.h"
#include "runner/updates/update_version.h"

namespace {

constexpr std::string_view kFormatName = "velko-update-feed";
constexpr std::string_view kSignatureName = "signature";
constexpr size_t kSignatureBase64Length = 88;  // 64 bytes

// The value of one base64 character, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Exactly 64 bytes in canonical base64: 88 characters, the last two '=',
// and the unused low bits of the last character zero (so one signature has
// one text).
std::optional<std::array<uint8_t, 64>> DecodeSignature(std::string_view text) {
  // With the length fixed here, the loop reads 86 characters and fills `bytes` exactly. A '='
  // among those 86 is refused, as Base64Value has no value for it.
  if (text.size() != kSignatureBase64Length || text[86] != '=' ||
      text[87] != '=') {
    return std::nullopt;
  }
  std::array<uint8_t, 64> bytes;
  uint32_t bits = 0;
  int bit_count = 0;
  size_t out = 0;
  for (size_t i = 0; i < 86; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    // Four characters give three bytes: the bits waiting go 6, 12 (a byte out, 4 left), 10 (a byte
    // out, 2 left), 8 (a byte out, none left).
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes[out++] = static_cast<uint8_t>(bits >> bit_count);
      // Drops the bits already written, so that after the loop `bits` holds just the unused ones
      // for the check below.
      bits &= (1u << bit_count) - 1;
    }
  }
  // Of the characters that can stand last before the padding, this leaves 'A', 'Q', 'g' and 'w',
  // whose low four bits are zero.
  if (bits != 0) return std::nullopt;  // 86 characters: 64 bytes, 4 bits left
  return bytes;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr shortens the count when `text` is shorter than `prefix`, so a short text compares
  // unequal instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// The length of the UTF-8 sequence at text[at] when it is a well-formed one
// (no overlong form, no surrogate, nothing above U+10FFFF), else 0.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) {
    return static_cast<uint8_t>(text[at + i]);
  };
  // `at` must be below text.size(), as the lead byte is read without a check.
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte alone decides these cases: after 0xE0 a value below 0xA0 would be overlong,
    // and after 0xED one above 0x9F would be a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Likewise, 0xF0 with less than 0x90 would be overlong, and 0xF4 with more than 0x8F would
    // pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text stops here, before its missing bytes are read.
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Note text: UTF-8 without control characters but tab.
bool IsNoteText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    const auto c = static_cast<uint8_t>(text[at]);
    if (length == 1 && ((c < 0x20 && c != '\t') || c == 0x7F)) return false;
    // Steps over the whole sequence, so the next lead byte is never a continuation byte of this
    // one.
    at += length;
  }
  return true;
}

// Printable ASCII without spaces, at least one character.
bool IsPlainValue(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
    // above 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Decimal digits without a leading zero, at most `max`.
std::optional<uint64_t> ParseCount(std::string_view text, uint64_t max) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow. "0" is accepted, "007" is not.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// The fields that appear once; kNote may repeat.
enum Field : size_t {
  // The values up to kFieldCount index both kFieldNames and the `seen` array of ParseUpdateFeed,
  // so a new field needs its name at the same position.
  kVersion,
  kMsi,
  kSize,
  kSha256,
  kReleased,
  kExpires,
  kMinimumVersion,
  kRollout,
  kFieldCount,
  // kNote and kUnknown lie past the end of those arrays and must be handled before any indexing.
  kNote = kFieldCount,
  kUnknown,
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "version",         "msi",    "size", "sha256", "released", "expires",
    "minimum-version", "rollout"};

Field FieldNamed(std::string_view name) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return name == "note" ? kNote : kUnknown;
}

// Returns false so that a bool function can fail in one statement; the functions that return an
// optional call it for the message alone.
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::string LineError(size_t line, std::string_view message) {
  return "line " + std::to_string(line) + ": " + std::string(message);
}

// Reads one field's value into `feed`; false with `*error` set when it is
// malformed.
bool ReadField(Field field, std::string_view value, UpdateFeed* feed,
               std::string* error) {
  // `field` must be below kFieldCount here; ParseUpdateFeed deals with notes and unknown names
  // before it calls this.
  const std::string name(kFieldNames[field]);
  const std::string quoted = "\"" + std::string(value) + "\"";
  // Checked before the value is quoted in any message, so the messages below repeat printable
  // ASCII only. It also refuses an empty value.
  if (!IsPlainValue(value)) {
    return Fail(error, name +
                           " needs a value of printable ASCII characters "
                           "without spaces");
  }
  switch (field) {
    case kVersion:
    case kMinimumVersion: {
      const std::optional<UpdateVersion> version = ParseUpdateVersion(value);
      if (!version) {
        return Fail(error, name + " " + quoted +
                               " is not a version MAJOR.MINOR.PATCH+BUILD "
                               "(e.g. 1.6.0+2056)");
      }
      (field == kVersion ? feed->version : feed->minimum_version) = *version;
      return true;
    }
    case kMsi: {
      if (StartsWith(value, "https://") || StartsWith(value, "http://")) {
        std::string url_error;
        if (!ParseServerUrl(value, &url_error)) {
          return Fail(error, "msi URL " + quoted + " is refused: " + url_error);
        }
        feed->msi_is_url = true;
      } else if (!IsMsiFileName(value)) {
        return Fail(error, "msi " + quoted +
                               " is neither an https:// URL nor a file name "
                               "of letters, digits, '.', '_', '+' and '-' "
                               "ending in .msi");
      }
      feed->msi = std::string(value);
      return true;
    }
    case kSize: {
      const std::optional<uint64_t> size = ParseCount(value, kMaxMsiBytes);
      // ParseCount accepts "0", so an empty MSI has to be refused separately.
      if (!size || *size == 0) {
        return Fail(error, "size " + quoted +
                               " is not a number of bytes from "
                               "1 to " +
                               std::to_string(kMaxMsiBytes));
      }
      feed->msi_size = *size;
      return true;
    }
    case kSha256: {
      const std::optional<std::array<uint8_t, 32>> digest =
          ParseSha256Hex(value);
      if (!digest) {
        return Fail(error, "sha256 " + quoted +
                               " is not 64 lower-case hexadecimal digits");
      }
      feed->msi_sha256 = *digest;
      return true;
    }
    case kReleased:
    case kExpires: {
      const std::optional<int64_t> time = ParseFeedTime(value);
      if (!time) {
        return Fail(error, name + " " + quoted +
                               " is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
      }
      (field == kReleased ? feed->released : feed->expires) = *time;
      return true;
    }
    case kRollout: {
      const std::optional<uint64_t> percent = ParseCount(value, 100);
      if (!percent) {
        return Fail(error,
                    "rollout " + quoted + " is not a percentage from 0 to 100");
      }
      // The cast loses nothing, as ParseCount has limited the value to 100.
      feed->rollout_percent = static_cast<uint32_t>(*percent);
      return true;
    }
    default:
      return Fail(error, "unexpected field");
  }
}

}  // namespace

std::optional<SignedFeed> SplitSignedFeed(std::string_view feed,
                                          std::string* error) {
  if (feed.size() > kMaxFeedBytes) {
    Fail(error,
         "the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
    return std::nullopt;
  }
  // The last line: after the last LF but the one that ends the feed.
  const size_t last_line_start =
      feed.size() < 2 ? 0 : feed.rfind('\n', feed.size() - 2) + 1;
  const std::string_view last_line =
      feed.substr(last_line_start, feed.size() - last_line_start);
  const std::string signature_prefix = std::string(kSignatureName) + " ";
  if (!StartsWith(last_line, signature_prefix)) {
    // Looks for a signature line elsewhere just to choose the message: the feed is refused either
    // way.
    const size_t earlier = feed.find("\n" + signature_prefix);
    Fail(error,
         earlier != std::string_view::npos || StartsWith(feed, signature_prefix)
             ? "bytes follow the signature line, which must end the "
               "feed"
             : "the feed has no signature line at its end");
    return std::nullopt;
  }
  // back() has a byte to read, because the last line has just matched a prefix that is not empty.
  if (feed.back() != '\n') {
    Fail(error, "the signature line does not end in LF");
    return std::nullopt;
  }
  if (last_line_start == 0) {
    Fail(error, "the feed holds nothing but a signature");
    return std::nullopt;
  }
  // Takes off the prefix and the LF proved above. A CR before that LF would stay in the text and
  // fail the length check.
  const std::string_view text = last_line.substr(
      signature_prefix.size(), last_line.size() - signature_prefix.size() - 1);
  const std::optional<std::array<uint8_t, 64>> signature =
      DecodeSignature(text);
  if (!signature) {
    Fail(error,
         "the signature is not 64 bytes in base64 (88 characters with "
         "padding)");
    return std::nullopt;
  }
  // The LF before the signature line belongs to the signed part, so a verifier has to include it.
  return SignedFeed{feed.substr(0, last_line_start), *signature};
}

std::optional<UpdateFeed> ParseUpdateFeed(std::string_view signed_bytes,
                                          std::string* error) {
  if (signed_bytes.size() > kMaxFeedBytes) {
    Fail(error,
         "the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
    return std::nullopt;
  }
  // With the final byte an LF, each search for a line end below succeeds, and `end` is never npos.
  if (signed_bytes.empty() || signed_bytes.back() != '\n') {
    Fail(error, "the feed does not end in LF");
    return std::nullopt;
  }
  UpdateFeed feed;
  std::array<bool, kFieldCount> seen = {};
  bool has_notes = false;
  size_t line_number = 0;
  for (size_t at = 0; at < signed_bytes.size();) {
    const size_t end = signed_bytes.find('\n', at);
    const std::string_view line = signed_bytes.substr(at, end - at);
    at = end + 1;
    ++line_number;
    if (line.size() > kMaxFeedLineBytes) {
      Fail(error, LineError(line_number, "longer than " +
                                             std::to_string(kMaxFeedLineBytes) +
                                             " bytes"));
      return std::nullopt;
    }
    // IsNoteText would refuse a CR too; testing it first gives feeds with CRLF lines a message of
    // their own.
    if (line.find('\r') != std::string_view::npos) {
      Fail(error, LineError(line_number,
                            "holds a CR; the feed's lines end in LF alone"));
      return std::nullopt;
    }
    if (!IsNoteText(line)) {
      Fail(error, LineError(line_number,
                            "is not UTF-8 text without control characters"));
      return std::nullopt;
    }
    if (line_number == 1) {
      const std::string expected =
          std::string(kFormatName) + " " + std::to_string(kUpdateFeedFormat);
      if (line == expected) continue;
      if (StartsWith(line, std::string(kFormatName) + " ")) {
        Fail(error, "unknown feed format \"" +
                        std::string(line.substr(kFormatName.size() + 1)) +
                        "\"; this VELKO reads format " +
                        std::to_string(kUpdateFeedFormat));
      } else {
        Fail(error, "not a VELKO update feed: the first line is not \"" +
                        expected + "\"");
      }
      return std::nullopt;
    }
    // Only the first space separates: in "size  12" the value keeps a leading space, and ReadField
    // refuses it. A line without a space is all name, with an empty value.
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos
                                       ? std::string_view()
                                       : line.substr(space + 1);
    const Field field = FieldNamed(name);
    if (field == kNote) {
      // A flag is used because the first note may be empty: "note" followed by "note x" gives
      // "\nx", which a test for empty notes would lose.
      if (has_notes) feed.notes += '\n';
      feed.notes += value;
      has_notes = true;
      continue;
    }
    // An empty line would also count as an unknown field; this test comes first for a clearer
    // message.
    if (line.empty()) {
      Fail(error, LineError(line_number, "is empty"));
      return std::nullopt;
    }
    if (field == kUnknown) {
      Fail(error,
           LineError(line_number,
                     name == kSignatureName
                         ? "a signature line before the last line"
                         : "unknown field \"" + std::string(name) + "\""));
      return std::nullopt;
    }
    if (seen[field]) {
      Fail(error, LineError(line_number, "field \"" + std::string(name) +
                                             "\" appears twice"));
      return std::nullopt;
    }
    seen[field] = true;
    std::string field_error;
    // A failed field may leave `feed` partly filled, but it is local and is dropped on return.
    if (!ReadField(field, value, &feed, &field_error)) {
      Fail(error, LineError(line_number, field_error));
      return std::nullopt;
    }
  }
  for (size_t i = 0; i < kFieldCount; ++i) {
    // rollout may be left out, and rollout_percent then keeps the value UpdateFeed starts with.
    if (!seen[i] && i != kRollout) {
      Fail(error,
           "the feed has no field \"" + std::string(kFieldNames[i]) + "\"");
      return std::nullopt;
    }
  }
  // Equal times are refused too, since such a feed would have no time in which it is valid.
  if (feed.expires <= feed.released) {
    Fail(error, "the feed expires (" + FormatFeedTime(feed.expires) +
                    ") before it was released (" +
                    FormatFeedTime(feed.released) + ")");
    return std::nullopt;
  }
  // These comparisons wait until all lines are read because fields may come in any order. A
  // minimum equal to the version is accepted.
  if (feed.minimum_version > feed.version) {
    Fail(error, "minimum-version " + feed.minimum_version.ToString() +
                    " is above the version " + feed.version.ToString());
    return std::nullopt;
  }
  return feed;
}
