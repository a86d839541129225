// Where the MSI of a release comes from (its URL beside the feed or its own)
// and the file names it gets on this machine.

#include "runner/updates/msi_location.h"

#include <gtest/gtest.h>

#include <string>

#include "runner/https/server_url.h"
#include "runner/updates/update_version.h"

namespace {

// Used by the URL cases and by NamesTheLocalFiles, so both hold to the same form of name.
constexpr char kMsi[] = "VELKO-1.7.0+2060-x64.msi";

// The cases cover each place where the feed's URL can be cut: after the last '/' of its path, at a
// query without a path, and at the end of the host. The slashes in "x=/y/z" must not count as
// path, nor the colons of an IPv6 host as its end. Upper-case letters in scheme and host come back
// unchanged.
TEST(MsiLocationTest, ResolvesAFileNameBesideTheFeed) {
  static const struct {
    const char* name;
    const char* feed_url;
    const char* msi;
    const char* want;
  } kCases[] = {
      {"folder", "https://dl.example/velko/velko-update.feed", kMsi,
       "https://dl.example/velko/VELKO-1.7.0+2060-x64.msi"},
      {"query dropped", "https://dl.example/a/b/feed?channel=beta&x=/y/z", kMsi,
       "https://dl.example/a/b/VELKO-1.7.0+2060-x64.msi"},
      {"port kept", "https://dl.example:8443/feed", kMsi,
       "https://dl.example:8443/VELKO-1.7.0+2060-x64.msi"},
      {"folder URL", "https://dl.example/velko/", kMsi,
       "https://dl.example/velko/VELKO-1.7.0+2060-x64.msi"},
      {"no path", "https://dl.example", kMsi,
       "https://dl.example/VELKO-1.7.0+2060-x64.msi"},
      {"query without path", "https://dl.example?feed=1", kMsi,
       "https://dl.example/VELKO-1.7.0+2060-x64.msi"},
      {"IPv6 host", "https://[2001:db8::1]:444/u/feed", "a.msi",
       "https://[2001:db8::1]:444/u/a.msi"},
      {"loopback http", "http://127.0.0.1:8080/u/feed?x", "a.msi",
       "http://127.0.0.1:8080/u/a.msi"},
      {"scheme and host as written", "HTTPS://DL.Example/Velko/feed", "a.msi",
       "HTTPS://DL.Example/Velko/a.msi"},
      {"URL of its own", "https://dl.example/velko/feed",
       "https://cdn.example/x/VELKO.msi?sig=1",
       "https://cdn.example/x/VELKO.msi?sig=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<std::string> url =
        ResolveMsiUrl(c.feed_url, c.msi, &error);
    // ASSERT, because the next line reads the value, which an empty optional does not have.
    ASSERT_TRUE(url) << error;
    EXPECT_EQ(*url, c.want);
  }
}

// Each case breaks one rule, for the feed's URL, the MSI's URL or the bare name. The overlong name
// has 125 + 4 = 129 characters, one more than kMaxMsiNameLength.
TEST(MsiLocationTest, RefusesWhatTheUrlRulesRefuse) {
  // Its length is 19 + (kMaxServerUrlLength - 30) + 5, six below the limit, so the feed's URL
  // passes on length. Replacing "feed" with a name of 128 characters, itself allowed, makes it 118
  // too long, so the check of the joined URL has to refuse it.
  const std::string long_folder = "https://dl.example/" +
                                  std::string(kMaxServerUrlLength - 30, 'a') +
                                  "/feed";
  static const struct {
    const char* name;
    std::string feed_url;
    std::string msi;
  } kCases[] = {
      {"plain http elsewhere", "https://dl.example/feed",
       "http://cdn.example/a.msi"},
      {"user in the URL", "https://dl.example/feed",
       "https://u:p@cdn.example/a.msi"},
      {"not a name", "https://dl.example/feed", "../evil.msi"},
      {"not an msi", "https://dl.example/feed", "VELKO.exe"},
      {"empty", "https://dl.example/feed", ""},
      {"hidden", "https://dl.example/feed", ".msi"},
      {"space", "https://dl.example/feed", "a b.msi"},
      {"too long a name", "https://dl.example/feed",
       std::string(kMaxMsiNameLength - 3, 'a') + ".msi"},
      {"bad feed URL", "ftp://dl.example/feed", "a.msi"},
      {"feed with fragment", "https://dl.example/feed#x", "a.msi"},
      {"plain http feed", "http://dl.example/feed", "a.msi"},
      {"result too long", long_folder,
       std::string(kMaxMsiNameLength - 4, 'b') + ".msi"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ResolveMsiUrl(c.feed_url, c.msi, &error));
    // A refusal must also give its reason.
    EXPECT_FALSE(error.empty());
  }
}

TEST(MsiLocationTest, NamesTheLocalFiles) {
  const UpdateVersion version = {1, 7, 0, 2060};
  EXPECT_EQ(MsiFileName(version), kMsi);
  // Even with large numbers in all four fields, a name made here passes the rule for names in a
  // feed: "VELKO-255.255.65535+65535-x64.msi" has 33 characters of the 128 allowed.
  EXPECT_TRUE(IsMsiFileName(MsiFileName({255, 255, 65535, 65535})));
  EXPECT_EQ(PartialName(version), std::string(kMsi) + ".partial");
}

}  // namespace
