// SHA-256 (FIPS 180-4), portable: the update rules derive an installation's
// rollout bucket from it, and a download checks the MSI with it as the bytes
// arrive, on every platform alike.
//
//   Sha256Digest digest = Sha256("abc");
//   Sha256Hex(digest) == "ba7816bf...f20015ad"
//
//   Sha256Hasher hasher;  // the same, in pieces of any size
//   hasher.Update("a");
//   hasher.Update("bc");
//   hasher.Digest() == Sha256("abc")
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);

// SHA-256 of bytes handed over in pieces. Copyable: a copy goes on from the
// same point.
class Sha256Hasher {
 public:
  Sha256Hasher();

  void Update(std::string_view bytes);
  // The digest of everything so far; Update may go on after it.
  Sha256Digest Digest() const;
  // Bytes hashed so far.
  uint64_t size() const { return size_; }

 private:
  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_ = {};  // the first size_ % 64 bytes are held
  uint64_t size_ = 0;
};

// The digest in lower-case hexadecimal, 64 characters.
std::string Sha256Hex(const Sha256Digest& digest);

// A digest written as 64 lower-case hexadecimal digits, as feeds and the
// updater's state file write it; none for any other text.
std::optional<Sha256Digest> ParseSha256Hex(std::string_view text);
