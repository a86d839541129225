// The feed's signature check with BCrypt, under Wine: a feed signed by
// openssl with a THROWAWAY TEST KEY (made for this test only; no release
// uses it) verifies, and any change of a byte, of the signature or of the
// key is refused.

#include "runner/updates/feed_signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "runner/updates/update_feed.h"

namespace {

// The feed of update_feed_test.cc, signed with `openssl dgst -sha256 -sign`
// by the test key, its DER signature turned into r ‖ s.
const char kSignedFeed[] =
    "velko-update-feed 1\n"
    "version 1.7.0+2060\n"
    "msi VELKO-1.7.0+2060-x64.msi\n"
    "size 48234496\n"
    "sha256 2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n"
    "released 2026-12-18T00:00:00Z\n"
    "expires 2027-01-17T00:00:00Z\n"
    "minimum-version 1.5.0+2000\n"
    "rollout 25\n"
    "note VELKO 1.7.0\n"
    "note\n"
    "note - Gr\xc3\xbc\xc3\x9f"
    "e, \xe2\x9c\x93\n"
    "signature "
    "WnYGiT/MkwYhjONs83OZIBda6pK8xJaaCDHI+4pAib1PM2eIjQq5rtubuTzdeJu9cNUhhVNcJU"
    "KfsBeR12hQzw==\n";

// The throwaway test key's public half (X ‖ Y), from
// `openssl ec -pubin -outform DER` of:
//   -----BEGIN PUBLIC KEY-----
//   MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwFW16l58HXsZxdk41Hh0/FEriajO
//   it4yT38Cy4x/awKHbKO/IFz9FFhBGdPUXTS+ejXiwzdA0hcWAWfuaBJL8g==
//   -----END PUBLIC KEY-----
constexpr FeedPublicKey kTestPublicKey = {
    0xc0, 0x55, 0xb5, 0xea, 0x5e, 0x7c, 0x1d, 0x7b, 0x19, 0xc5, 0xd9,
    0x38, 0xd4, 0x78, 0x74, 0xfc, 0x51, 0x2b, 0x89, 0xa8, 0xce, 0x8a,
    0xde, 0x32, 0x4f, 0x7f, 0x02, 0xcb, 0x8c, 0x7f, 0x6b, 0x02, 0x87,
    0x6c, 0xa3, 0xbf, 0x20, 0x5c, 0xfd, 0x14, 0x58, 0x41, 0x19, 0xd3,
    0xd4, 0x5d, 0x34, 0xbe, 0x7a, 0x35, 0xe2, 0xc3, 0x37, 0x40, 0xd2,
    0x17, 0x16, 0x01, 0x67, 0xee, 0x68, 0x12, 0x4b, 0xf2};

SignedFeed Split() {
  std::string error;
  const std::optional<SignedFeed> split = SplitSignedFeed(kSignedFeed, &error);
  EXPECT_TRUE(split) << error;
  return split.value_or(SignedFeed{});
}

TEST(FeedSignatureTest, VerifiesAFeedSignedByOpenssl) {
  const SignedFeed feed = Split();
  std::string error;
  EXPECT_TRUE(VerifyFeedSignature(feed.signed_bytes, feed.signature,
                                  kTestPublicKey, &error))
      << error;
}

// Another throwaway test key's public half: a valid key, but not the signer.
constexpr FeedPublicKey kOtherTestPublicKey = {
    0xd3, 0xe3, 0x40, 0x6f, 0xdc, 0x74, 0x7d, 0x77, 0x82, 0xe1, 0x6a,
    0x5d, 0x70, 0xcd, 0xd0, 0xcd, 0x74, 0xd0, 0x00, 0x3f, 0x80, 0xcb,
    0x96, 0x09, 0x8f, 0x37, 0xc8, 0x12, 0x1b, 0x91, 0x51, 0x0c, 0x83,
    0x56, 0xfb, 0xd3, 0xd3, 0xf6, 0xb1, 0x45, 0x34, 0xde, 0x14, 0x32,
    0xb4, 0x7f, 0xfa, 0x4e, 0xca, 0x8d, 0x61, 0x1e, 0x08, 0xe3, 0xd8,
    0x3f, 0xa1, 0xac, 0x4a, 0x9e, 0xe7, 0x34, 0x2c, 0x76};

TEST(FeedSignatureTest, RefusesAnyChangedByte) {
  const SignedFeed feed = Split();
  const std::string signed_bytes(feed.signed_bytes);
  std::string error;
  for (size_t i = 0; i < signed_bytes.size(); ++i) {
    std::string changed = signed_bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    ASSERT_FALSE(
        VerifyFeedSignature(changed, feed.signature, kTestPublicKey, &error))
        << "byte " << i;
    EXPECT_NE(error.find("does not match"), std::string::npos) << error;
  }
  for (size_t i = 0; i < feed.signature.size(); ++i) {
    FeedSignature changed = feed.signature;
    changed[i] ^= 0x80;
    ASSERT_FALSE(
        VerifyFeedSignature(feed.signed_bytes, changed, kTestPublicKey, &error))
        << "signature byte " << i;
  }
}

TEST(FeedSignatureTest, RefusesOtherBytesSignaturesAndKeys) {
  const SignedFeed feed = Split();
  const std::string signed_bytes(feed.signed_bytes);
  FeedSignature swapped;  // s ‖ r
  std::copy(feed.signature.begin() + 32, feed.signature.end(), swapped.begin());
  std::copy(feed.signature.begin(), feed.signature.begin() + 32,
            swapped.begin() + 32);
  FeedPublicKey off_curve = kTestPublicKey;
  off_curve[63] ^= 0x01;  // Y of another point: no point of the curve
  static const struct {
    const char* name;
    std::string bytes;
    FeedSignature signature;
    FeedPublicKey key;
    const char* want;
  } kCases[] = {
      {"a byte less", signed_bytes.substr(0, signed_bytes.size() - 1),
       feed.signature, kTestPublicKey, "does not match"},
      {"a byte more", signed_bytes + "\n", feed.signature, kTestPublicKey,
       "does not match"},
      {"the whole feed", kSignedFeed, feed.signature, kTestPublicKey,
       "does not match"},
      {"nothing", "", feed.signature, kTestPublicKey, "does not match"},
      {"r and s swapped", signed_bytes, swapped, kTestPublicKey,
       "does not match"},
      {"zero signature", signed_bytes, FeedSignature{}, kTestPublicKey,
       "does not match"},
      {"another key", signed_bytes, feed.signature, kOtherTestPublicKey,
       "does not match"},
      {"no key", signed_bytes, feed.signature, FeedPublicKey{},
       "no update key built in"},
      {"a key off the curve", signed_bytes, feed.signature, off_curve, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(VerifyFeedSignature(c.bytes, c.signature, c.key, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

}  // namespace
