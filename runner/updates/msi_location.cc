/*
 * Turns what a feed says about its MSI into a download URL, and a version into local file names.
 * ResolveMsiUrl has two ways: a full URL is checked and returned as written, while a bare name
 * must pass IsMsiFileName and is joined to the folder of the feed's URL. Every URL it returns has
 * passed ParseServerUrl.
 */
#include "runner/updates/msi_location.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/https/server_url.h"
#include "runner/updates/update_version.h"

namespace {

// ASCII letters only, whatever the locale.
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// `prefix` must be in lower case, as only `text` is lowered.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

bool IsMsiFileName(std::string_view name) {
  constexpr std::string_view kExtension = ".msi";
  // "<=" refuses ".msi" alone, which has no name before the extension. The extension must be in
  // lower case.
  if (name.size() <= kExtension.size() || name.size() > kMaxMsiNameLength ||
      name[0] == '.' ||
      name.substr(name.size() - kExtension.size()) != kExtension) {
    return false;
  }
  // With no '/', '\', ':', '?' or '%' allowed, a name cannot point out of the feed's folder or add
  // a query.
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                         c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> ResolveMsiUrl(std::string_view feed_url,
                                         std::string_view msi,
                                         std::string* error) {
  std::string url_error;
  if (StartsWithNoCase(msi, "https://") || StartsWithNoCase(msi, "http://")) {
    if (!ParseServerUrl(msi, &url_error)) {
      return Fail(error, "the MSI's URL is refused: " + url_error);
    }
    return std::string(msi);
  }
  if (!IsMsiFileName(msi)) {
    return Fail(error,
                "the MSI is neither a URL nor a file name of letters, digits, "
                "'.', '_', '+' and '-' ending in .msi");
  }
  if (!ParseServerUrl(feed_url, &url_error)) {
    return Fail(error, "the feed's URL is refused: " + url_error);
  }
  // ParseServerUrl took the scheme, so "://" is there, and it refused user
  // information and fragments: the host and port end at the first '/' or '?'
  // after it (an IPv6 host in brackets holds neither).
  const size_t authority = feed_url.find("://") + 3;
  // npos when the URL ends with its host; substr then takes all of it.
  const size_t path = feed_url.find_first_of("/?", authority);
  std::string url(feed_url.substr(0, path));
  if (path != std::string_view::npos && feed_url[path] == '/') {
    const std::string_view path_and_query = feed_url.substr(path);
    // The query goes first because it may hold a '/': of "/a/b/feed?channel=beta&x=/y/z",
    // "/a/b/feed" is left, and its last '/' at index 4 gives "/a/b/".
    const std::string_view path_only =
        path_and_query.substr(0, path_and_query.find('?'));
    url += path_only.substr(0, path_only.rfind('/') + 1);
  } else {
    url += '/';
  }
  url += msi;
  // Two accepted parts can still join into a URL that is refused, for one because it is too long.
  if (!ParseServerUrl(url, &url_error)) {
    return Fail(error,
                "the MSI's URL beside the feed is refused: " + url_error);
  }
  return url;
}

std::string MsiFileName(const UpdateVersion& version) {
  return "VELKO-" + version.ToString() + "-x64.msi";
}

std::string PartialName(const UpdateVersion& version) {
  return MsiFileName(version) + ".partial";
}
