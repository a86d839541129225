// SHA-256 (FIPS 180-4) of bytes in memory, portable: the update rules derive
// an installation's rollout bucket from it, on every platform alike.
//
//   Sha256Digest digest = Sha256("abc");
//   Sha256Hex(digest) == "ba7816bf...f20015ad"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);

// The digest in lower-case hexadecimal, 64 characters.
std::string Sha256Hex(const Sha256Digest& digest);
