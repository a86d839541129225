// The update feed's signature check (update_feed.h), with Windows' own
// cryptography (BCrypt): ECDSA on P-256 over the SHA-256 of the signed bytes.
//
//   std::optional<SignedFeed> split = SplitSignedFeed(feed, &error);
//   if (!split || !VerifyFeedSignature(split->signed_bytes, split->signature,
//                                      kUpdatePublicKey, &error)) ...
//   std::optional<UpdateFeed> parsed =
//       ParseUpdateFeed(split->signed_bytes, &error);
//
// Windows only; the feed's reading and rules are portable.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// An ECDSA P-256 public key: X then Y, 32 bytes each, big-endian.
using FeedPublicKey = std::array<uint8_t, 64>;
// An ECDSA signature: r then s, 32 bytes each, big-endian.
using FeedSignature = std::array<uint8_t, 64>;

// True when `signature` is the key's signature of `signed_bytes`. Else false
// with `*error` saying why in one sentence: no key (all zeros), a key that is
// no point of the curve, a signature that does not match, or the system's
// cryptography failing.
bool VerifyFeedSignature(std::string_view signed_bytes,
                         const FeedSignature& signature,
                         const FeedPublicKey& public_key, std::string* error);
