// Which server addresses VELKO's background roles accept, before any
// connection.

#include "runner/https/server_url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

const char kHttpError[] =
    "plain http:// is allowed only to a loopback address (localhost, "
    "127.0.0.0/8 or [::1])";
const char kHostError[] = "the upload URL's host is not valid";
const char kPortError[] = "the upload URL's port is not valid";

TEST(ServerUrlTest, AcceptsHttpsAnywhereAndHttpToLoopback) {
  static const struct {
    std::string url;
    bool secure;
    std::string host;
    uint16_t port;
    std::string path;
  } kCases[] = {
      {"https://crash.example/api/1/minidump/?key=abc", true, "crash.example",
       443, "/api/1/minidump/?key=abc"},
      {"HTTPS://Crash.EXAMPLE:8443/Post", true, "crash.example", 8443, "/Post"},
      {"https://h", true, "h", 443, "/"},
      {"https://h?x=1", true, "h", 443, "/?x=1"},
      {"https://h:65535", true, "h", 65535, "/"},
      {"https://h:1/", true, "h", 1, "/"},
      {"https://10.0.0.1/", true, "10.0.0.1", 443, "/"},
      {"https://255.255.255.255/", true, "255.255.255.255", 443, "/"},
      {"https://127.0.0.1.example.com/", true, "127.0.0.1.example.com", 443,
       "/"},
      {"https://[2001:DB8::1]:444/x", true, "2001:db8::1", 444, "/x"},
      {"https://[::ffff:192.0.2.1]/", true, "::ffff:192.0.2.1", 443, "/"},
      {"https://my-host.example/a@b", true, "my-host.example", 443, "/a@b"},
      {"http://localhost:8080/post", false, "localhost", 8080, "/post"},
      {"HTTP://LocalHost", false, "localhost", 80, "/"},
      {"http://127.1.2.3/", false, "127.1.2.3", 80, "/"},
      {"http://127.0.0.1:9000?x", false, "127.0.0.1", 9000, "/?x"},
      {"http://[::1]:5000/p", false, "::1", 5000, "/p"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    std::string error;
    const std::optional<ServerUrl> url = ParseServerUrl(c.url, &error);
    ASSERT_TRUE(url) << error;
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(ServerUrlTest, RefusesWithTheReason) {
  const std::string long_path(kMaxServerUrlLength - 9, 'a');
  const struct {
    std::string url;
    std::string error;
  } kCases[] = {
      {"", "the upload URL must start with https://"},
      {"crash.example/post", "the upload URL must start with https://"},
      {"ftp://crash.example/", "the upload URL must start with https://"},
      {"https:/crash.example/", "the upload URL must start with https://"},
      {"http://10.0.0.1/", kHttpError},
      {"http://example.com/", kHttpError},
      {"http://[::2]/", kHttpError},
      {"http://127.0.0.1.example.com/", kHttpError},
      {"http://localhost.example/", kHttpError},
      {"http://128.0.0.1/", kHttpError},
      {"http://xlocalhost/", kHttpError},
      {"http://evil-localhost:80/", kHttpError},
      {"https://user:secret@crash.example/",
       "the upload URL must not hold a user name or password"},
      {"https://user@crash.example/",
       "the upload URL must not hold a user name or password"},
      {"http://localhost@evil.example/",
       "the upload URL must not hold a user name or password"},
      {"https://crash.example/post#top", "the upload URL has a fragment"},
      {"https://crash.example#", "the upload URL has a fragment"},
      {"https://crash.example/a b",
       "the upload URL must not hold spaces, control characters or bytes "
       "outside ASCII"},
      {"https://crash.example/\n",
       "the upload URL must not hold spaces, control characters or bytes "
       "outside ASCII"},
      {"https://crash.example/\0"s,
       "the upload URL must not hold spaces, control characters or bytes "
       "outside ASCII"},
      {"https://cr\xc3\xa4sh.example/",
       "the upload URL must not hold spaces, control characters or bytes "
       "outside ASCII"},
      {"https://crash.example/" + long_path,
       "the upload URL is longer than 2048 bytes"},
      {"https://crash.example:0/", kPortError},
      {"https://crash.example:65536/", kPortError},
      {"https://crash.example:99999/", kPortError},
      {"https://crash.example:/", kPortError},
      {"https://crash.example:8o/", kPortError},
      {"https://crash.example:-1/", kPortError},
      {"https://[::1]x/", kPortError},
      {"https:///post", kHostError},
      {"https://:443/", kHostError},
      {"https://crash..example/", kHostError},
      {"https://crash.example./", kHostError},
      {"https://crash_example/", kHostError},
      {"https://" + std::string(64, 'a') + ".example/", kHostError},
      {"https://[::1/", kHostError},
      {"https://[]/", kHostError},
      {"https://[1::g]/", kHostError},
      {"https://[::1%25eth0]/", kHostError},
      {"https://[1:2]/", kHostError},
      {"https://127.0.0.01/", kHostError},
      {"http://0127.0.0.1/", kHostError},
      {"https://10.0.0.256/", kHostError},
      {"https://1.2.3/", kHostError},
      {"https://1.2.3.4.5/", kHostError},
      {"http://127.1/", kHostError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    std::string error;
    EXPECT_FALSE(ParseServerUrl(c.url, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ServerUrlTest, EveryCharacterOfTheSchemeCounts) {
  // One character of the scheme changed, at each place in turn.
  for (const std::string scheme : {"https://", "http://"}) {
    for (size_t at = 0; at < scheme.size(); ++at) {
      std::string changed = scheme;
      changed[at] = 'x';
      const std::string text = changed + "localhost/";
      SCOPED_TRACE(text);
      std::string error;
      EXPECT_FALSE(ParseServerUrl(text, &error));
      EXPECT_EQ(error, "the upload URL must start with https://");
    }
  }
}

TEST(ServerUrlTest, LengthLimitIsInclusive) {
  const std::string prefix = "https://crash.example/";
  const std::string longest =
      prefix + std::string(kMaxServerUrlLength - prefix.size(), 'p');
  std::string error;
  EXPECT_TRUE(ParseServerUrl(longest, &error)) << error;
  EXPECT_FALSE(ParseServerUrl(longest + "p", &error));
  EXPECT_FALSE(ParseServerUrl(longest + "p", nullptr));
}

TEST(ServerUrlTest, TheAppsUrlWinsOverTheBuildsWhileItIsSet) {
  const struct {
    const char* app;
    const char* build;
    const char* source;
    const char* host;  // null: no valid URL
    bool error;
  } cases[] = {
      {"", "", "", nullptr, false},
      {"", "https://build.example/", "build", "build.example", false},
      {"https://app.example/", "https://build.example/", "app", "app.example",
       false},
      {"http://app.example/", "https://build.example/", "app", nullptr, true},
      {"", "ftp://build.example/", "build", nullptr, true},
  };
  for (const auto& c : cases) {
    const ServerUrlSetting chosen = ChooseServerUrl(c.app, c.build);
    EXPECT_EQ(chosen.source, c.source) << c.app << " " << c.build;
    EXPECT_EQ(chosen.url.has_value(), c.host != nullptr) << c.app;
    if (c.host != nullptr && chosen.url) {
      EXPECT_EQ(chosen.url->host, c.host);
    }
    EXPECT_EQ(!chosen.error.empty(), c.error) << c.app << " " << c.build;
    EXPECT_EQ(chosen.InUse(), *c.app ? c.app : c.build);
  }
}

TEST(ServerUrlTest, LoopbackHosts) {
  for (const char* host :
       {"localhost", "127.0.0.1", "127.255.255.255", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host :
       {"", "localhost.", "127.0.0", "127.0.0.256", "128.0.0.1", "::2", "[::1]",
        "10.127.0.1", "xlocalhost", "evil-localhost", "localhostx",
        "1127.0.0.1", "0::1", "::11"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
