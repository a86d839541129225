#include "runner/https/server_url.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLower(c);
  return lower;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `text` starts with `prefix`, ignoring the case of ASCII letters.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToLower(text[i]) != ToLower(prefix[i])) return false;
  }
  return true;
}

// A decimal number 0 to 255 without leading zeros (a leading zero means octal
// to some resolvers, so "010" would not name the address it seems to).
bool IsIpv4Part(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  int value = 0;
  for (char c : part) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// Splits "a.b.c.d" into its four parts; false unless there are exactly four
// valid ones.
bool SplitIpv4(std::string_view host, std::string_view (&parts)[4]) {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot - start);
    if (count == 4 || !IsIpv4Part(part)) return false;
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return count == 4;
}

bool IsIpv4Address(std::string_view host) {
  std::string_view parts[4];
  return SplitIpv4(host, parts);
}

// Only digits and dots: such a host is read as an IPv4 address by resolvers
// ("127.1" is 127.0.0.1), so it must be one written in full.
bool LooksNumeric(std::string_view host) {
  for (char c : host) {
    if (!IsDigit(c) && c != '.') return false;
  }
  return true;
}

bool IsDnsName(std::string_view host) {
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (IsLetter(c) || IsDigit(c) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

// The text between the brackets: hex digits, ':' and '.' (an IPv4 tail), at
// least two ':'. What the address means is left to the system's resolver.
bool IsIpv6Address(std::string_view host) {
  size_t colons = 0;
  for (char c : host) {
    if (c == ':') {
      ++colons;
    } else if (!IsHexDigit(c) && c != '.') {
      return false;
    }
  }
  return colons >= 2;
}

// Decimal 1 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<ServerUrl> Refuse(std::string* error, const char* why) {
  if (error != nullptr) *error = why;
  return std::nullopt;
}

}  // namespace

std::optional<ServerUrl> ParseServerUrl(std::string_view text,
                                        std::string* error) {
  if (text.size() > kMaxServerUrlLength) {
    return Refuse(error, "the upload URL is longer than 2048 bytes");
  }
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte > 0x7E) {
      return Refuse(error,
                    "the upload URL must not hold spaces, control characters "
                    "or bytes outside ASCII");
    }
  }

  ServerUrl url;
  std::string_view rest;
  if (StartsWithNoCase(text, "https://")) {
    url.secure = true;
    url.port = 443;
    rest = text.substr(8);
  } else if (StartsWithNoCase(text, "http://")) {
    url.secure = false;
    url.port = 80;
    rest = text.substr(7);
  } else {
    return Refuse(error, "the upload URL must start with https://");
  }
  if (rest.find('#') != std::string_view::npos) {
    return Refuse(error, "the upload URL has a fragment");
  }

  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return Refuse(error,
                  "the upload URL must not hold a user name or password");
  }

  std::string_view host;
  std::string_view after_host;
  bool bracketed = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Refuse(error, "the upload URL's host is not valid");
    }
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    bracketed = true;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view()
                                                 : authority.substr(colon);
  }

  const bool host_valid =
      bracketed ? IsIpv6Address(host)
                : (LooksNumeric(host) ? IsIpv4Address(host) : IsDnsName(host));
  if (!host_valid) return Refuse(error, "the upload URL's host is not valid");
  url.host = ToLower(host);

  if (!after_host.empty()) {
    std::optional<uint16_t> port;
    if (after_host[0] == ':') port = ParsePort(after_host.substr(1));
    if (!port) return Refuse(error, "the upload URL's port is not valid");
    url.port = *port;
  }

  if (!url.secure && !IsLoopbackHost(url.host)) {
    return Refuse(error,
                  "plain http:// is allowed only to a loopback address "
                  "(localhost, 127.0.0.0/8 or [::1])");
  }

  if (authority_end == std::string_view::npos) {
    url.path = "/";
  } else {
    const std::string_view path = rest.substr(authority_end);
    url.path = path[0] == '?' ? "/" + std::string(path) : std::string(path);
  }
  return url;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  std::string_view parts[4];
  return SplitIpv4(host, parts) && parts[0] == "127";
}

ServerUrlSetting ChooseServerUrl(std::string app_url, std::string build_url) {
  ServerUrlSetting setting;
  setting.app_url = std::move(app_url);
  setting.build_url = std::move(build_url);
  if (!setting.app_url.empty()) {
    setting.source = "app";
  } else if (!setting.build_url.empty()) {
    setting.source = "build";
  }
  if (!setting.source.empty()) {
    setting.url = ParseServerUrl(setting.InUse(), &setting.error);
  }
  return setting;
}
