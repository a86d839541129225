/*
 * Computes SHA-256 over bytes that arrive in pieces, and converts digests to and from hexadecimal.
 * Update compresses full 64-byte blocks into state_ and keeps the rest in block_; size_ gives the
 * message length and, modulo 64, how many bytes are held. Digest pads and finishes on copies,
 * which leaves the hasher as it was. Sha256 takes the same path with a single piece.
 */
#include "runner/updates/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// One constant per round, taken by index in Compress, so the order matters as much as the values.
constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be from 1 to 31: 0 would shift a 32-bit value by 32, which is undefined.
constexpr uint32_t RotateRight(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// Mixes one 64-byte block into the state.
void Compress(std::array<uint32_t, 8>* state, const uint8_t* block) {
  std::array<uint32_t, 64> w;
  for (size_t i = 0; i < 16; ++i) {
    // Shifts read the bytes as big-endian whatever the machine's byte order. The casts come first
    // because a uint8_t promotes to int, where a shift by 24 could reach the sign bit.
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 |
           static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 |
           static_cast<uint32_t>(block[4 * i + 3]);
  }
  for (size_t i = 16; i < 64; ++i) {
    const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^
                        (w[i - 15] >> 3);
    const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^
                        (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies, because the old state is still needed for the additions at the end.
  uint32_t a = (*state)[0], b = (*state)[1], c = (*state)[2], d = (*state)[3],
           e = (*state)[4], f = (*state)[5], g = (*state)[6], h = (*state)[7];
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t s1 =
        RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    const uint32_t choice = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
    const uint32_t s0 =
        RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + majority;
    // The moves run from h back to a so that each value is read before it is overwritten: e needs
    // the old d, which the next line replaces.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  (*state)[0] += a;
  (*state)[1] += b;
  (*state)[2] += c;
  (*state)[3] += d;
  (*state)[4] += e;
  (*state)[5] += f;
  (*state)[6] += g;
  (*state)[7] += h;
}

}  // namespace

Sha256Hasher::Sha256Hasher()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256Hasher::Update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  // Taken before size_ grows, since the held bytes belong to the earlier pieces.
  size_t held = static_cast<size_t>(size_ % 64);
  size_ += left;
  if (held > 0) {
    const size_t take = left < 64 - held ? left : 64 - held;
    for (size_t i = 0; i < take; ++i) block_[held + i] = data[i];
    data += take;
    left -= take;
    held += take;
    // Still short of a block, so the input is used up. With 60 bytes held, a piece of 10 gives 4
    // to complete the block, and the other 6 are held at the end.
    if (held < 64) return;
    Compress(&state_, block_.data());
  }
  for (; left >= 64; left -= 64, data += 64) Compress(&state_, data);
  for (size_t i = 0; i < left; ++i) block_[i] = data[i];
}

Sha256Digest Sha256Hasher::Digest() const {
  std::array<uint32_t, 8> state = state_;
  // The held bytes, the 0x80 byte, zeros and the length in bits (big-endian)
  // fill one or two last blocks.
  std::array<uint8_t, 128> tail = {};
  const size_t rest = static_cast<size_t>(size_ % 64);
  for (size_t i = 0; i < rest; ++i) tail[i] = block_[i];
  tail[rest] = 0x80;
  // The 0x80 byte and the length need 9 bytes: 55 held bytes make exactly 64, while 56 make 65 and
  // need a second block.
  const size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = size_ * 8;
  for (size_t i = 0; i < 8; ++i) {
    tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  for (size_t offset = 0; offset < tail_size; offset += 64) {
    Compress(&state, tail.data() + offset);
  }
  Sha256Digest digest;
  for (size_t i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
  return digest;
}

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.Update(bytes);
  return hasher.Digest();
}

std::string Sha256Hex(const Sha256Digest& digest) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

std::optional<Sha256Digest> ParseSha256Hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest digest;
  for (size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // The high digit assigns, as the digest starts uninitialised, and the low one is or-ed in:
    // "ba" gives 0xB0, then 0xBA.
    if (i % 2 == 0) {
      digest[i / 2] = static_cast<uint8_t>(value << 4);
    } else {
      digest[i / 2] |= static_cast<uint8_t>(value);
    }
  }
  return digest;
}
