// Where a release's MSI comes from and what it is called on this machine.
//
// A feed's `msi` is either an https:// URL of its own or a file name beside
// the feed, which ResolveMsiUrl turns into the address of that file in the
// feed URL's folder:
//
//   ResolveMsiUrl("https://dl.example/velko/velko-update.feed?ch=beta",
//                 "VELKO-1.7.0+2060-x64.msi", &error)
//       == "https://dl.example/velko/VELKO-1.7.0+2060-x64.msi"
//
// A download goes to PartialName(version) in the updates folder and is
// renamed to MsiFileName(version) once its size and SHA-256 match the feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runner/updates/update_version.h"

// Longest MSI file name a feed may give, in bytes.
inline constexpr size_t kMaxMsiNameLength = 128;

// 1 to kMaxMsiNameLength characters of letters, digits, '.', '_', '+' and
// '-', ending in ".msi", not starting with '.'.
bool IsMsiFileName(std::string_view name);

// The URL to download the MSI from, checked with ParseServerUrl, or nullopt
// with the reason in `error` (one sentence without a final stop). `msi` that
// starts with "https://" or "http://" (either case) is that URL; any other
// must be an IsMsiFileName and replaces everything after the last '/' of
// `feed_url`'s path, its query dropped. `feed_url` must pass ParseServerUrl.
std::optional<std::string> ResolveMsiUrl(std::string_view feed_url,
                                         std::string_view msi,
                                         std::string* error);

// "VELKO-1.7.0+2060-x64.msi": the verified MSI of a release.
std::string MsiFileName(const UpdateVersion& version);
// "VELKO-1.7.0+2060-x64.msi.partial": the same while it downloads.
std::string PartialName(const UpdateVersion& version);
