// The update feed: what a release says about itself, signed by the release
// (installer/update_feed.py writes it) and verified by VELKO before it reads
// a byte of it. UTF-8 text, one field a line, every line ending in LF alone:
//
//   velko-update-feed 1
//   version 1.7.0+2060
//   msi VELKO-1.7.0+2060-x64.msi
//   size 48234496
//   sha256 9f2c...(64 lower-case hex digits)...e1
//   released 2026-12-18T00:00:00Z
//   expires 2027-01-17T00:00:00Z
//   minimum-version 1.5.0+2000
//   rollout 25
//   note VELKO 1.7.0: what changed
//   note
//   note - Grüße in every language
//   signature kR4v...(88 characters of base64: 64 bytes)...Zw==
//
// The first line names the format and its version (1). Then each field once,
// in any order, as "NAME VALUE" with one space: `version` (update_version.h),
// `msi` (a file name beside the feed: 1 to 128 characters of letters, digits,
// '.', '_', '+' and '-', not starting with '.', ending in ".msi"; or an
// https:// URL as server_url.h accepts it), `size` (the MSI's bytes, 1 to
// kMaxMsiBytes, decimal without a leading zero), `sha256` (the MSI's SHA-256),
// `released` and `expires` (feed_time.h; expires after released),
// `minimum-version` (the lowest running version that may update to this one
// directly; not above `version`), and, optionally, `rollout` (0 to 100: the
// percentage of installations offered this release; absent means 100). The
// release notes are the `note` lines, in order, each one line of the notes
// (`note` alone is an empty line), joined with LF: any UTF-8 but control
// characters other than tab. Every other value is printable ASCII without
// spaces.
//
// The last line is the signature: ECDSA P-256 over SHA-256 of exactly the
// bytes before that line (the signed bytes), in the 64-byte form r ‖ s (each
// 32 bytes, big-endian), in base64 with padding. The feed ends with that
// line's LF; nothing may follow it.
//
// Reading a feed, in this order: SplitSignedFeed, verify the signature over
// `signed_bytes` with the built-in key (feed_signature.h), and only then
// ParseUpdateFeed(signed_bytes). Both refuse with one sentence in `error`:
// a feed over kMaxFeedBytes, a line over kMaxFeedLineBytes, a CR anywhere,
// bytes that are not UTF-8, an unknown format version, an unknown, repeated
// or missing field, a malformed value, a second signature line or bytes
// after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/updates/update_version.h"

// Largest feed read, in bytes.
inline constexpr size_t kMaxFeedBytes = 64 * 1024;
// Longest line, in bytes, without its LF.
inline constexpr size_t kMaxFeedLineBytes = 1024;
// Largest MSI a feed may announce: 4 GiB.
inline constexpr uint64_t kMaxMsiBytes = uint64_t{4} << 30;
// The format this VELKO reads.
inline constexpr int kUpdateFeedFormat = 1;

struct SignedFeed {
  std::string_view signed_bytes;      // the feed up to the signature line
  std::array<uint8_t, 64> signature;  // r ‖ s, 32 bytes each, big-endian
};

// Splits `feed` into the signed bytes and the signature, which it decodes
// (canonical base64 of exactly 64 bytes). The signed bytes point into
// `feed`. Nothing else of the feed is read.
std::optional<SignedFeed> SplitSignedFeed(std::string_view feed,
                                          std::string* error);

struct UpdateFeed {
  UpdateVersion version;
  std::string msi;          // a file name beside the feed, or a URL
  bool msi_is_url = false;  // `msi` is an https:// (or loopback) URL
  uint64_t msi_size = 0;
  std::array<uint8_t, 32> msi_sha256 = {};
  int64_t released = 0;  // seconds since 1970, UTC
  int64_t expires = 0;   // after `released`
  UpdateVersion minimum_version;
  uint32_t rollout_percent = 100;  // 0 to 100
  std::string notes;               // UTF-8, lines joined with LF
};

// Reads the signed bytes of a feed whose signature was verified.
std::optional<UpdateFeed> ParseUpdateFeed(std::string_view signed_bytes,
                                          std::string* error);
