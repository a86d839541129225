// The address crash dumps are uploaded to, checked before any connection:
// https:// to any host, plain http:// only to a loopback address (a local
// collector), never with a user name or password in it.
//
//   std::string error;
//   std::optional<ServerUrl> url = ParseServerUrl("https://crash.example/post",
//   &error); if (!url) ...;  // error says why, as one sentence without a final
//   stop
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Longest URL accepted, in bytes.
inline constexpr size_t kMaxServerUrlLength = 2048;

struct ServerUrl {
  bool secure = true;      // https
  std::string host;        // lower case; an IPv6 address without its brackets
  uint16_t port = 443;     // the scheme's default when the URL names none
  std::string path = "/";  // path and query as written, starting with '/'
};

// Accepts "https://HOST[:PORT][/PATH][?QUERY]" and the same with "http://" when
// HOST is a loopback address: "localhost", an IPv4 address in 127.0.0.0/8 or
// "[::1]". The scheme and host are case-insensitive. HOST is a DNS name
// (letters, digits, '-' and '.', labels of 1 to 63 characters), a dotted IPv4
// address or a bracketed IPv6 address; PORT is 1 to 65535. Refused: anything
// longer than kMaxServerUrlLength, user information ('@' before the path),
// a fragment ('#'), spaces, control characters and bytes above 0x7E.
std::optional<ServerUrl> ParseServerUrl(std::string_view text,
                                        std::string* error);

// The address a setting uses, where the app may set one over the build's:
// the app's URL while it is set, else the build's, else none.
struct ServerUrlSetting {
  std::string app_url;           // as the app set it; empty: none
  std::string build_url;         // as the build set it; empty: none
  std::string source;            // "app", "build" or "" (none in use)
  std::optional<ServerUrl> url;  // the address in use, when it is valid
  std::string error;             // why the URL in use is not valid

  // The text of the URL in use; empty when none is.
  const std::string& InUse() const {
    return source == "app" ? app_url : build_url;
  }
};
ServerUrlSetting ChooseServerUrl(std::string app_url, std::string build_url);

// True for "localhost", 127.0.0.0/8 and ::1 (as ParseServerUrl leaves hosts).
bool IsLoopbackHost(std::string_view host);
