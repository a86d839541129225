/*
 * Checks an ECDSA P-256 signature through BCrypt in a fixed order: reject unusable input, hash the
 * signed bytes with SHA-256, import the raw public key, then verify the signature over the digest.
 * Each step needs the one before it, and the first failure returns through Fail with its own
 * message. Only the last line of VerifyFeedSignature returns true.
 */
#include "runner/updates/feed_signature.h"

#include <windows.h>
// windows.h first.
#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/updates/bcrypt_owners.h"

namespace {

constexpr ULONG kCoordinateBytes = 32;

// Returns false in every case, so a caller can report and leave in one statement. A null `error`
// drops the message.
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::string StatusText(NTSTATUS status) {
  // "0x", eight hex digits and the terminator take 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX",
                static_cast<unsigned long>(status));
  return text;
}

}  // namespace

bool VerifyFeedSignature(std::string_view signed_bytes,
                         const FeedSignature& signature,
                         const FeedPublicKey& public_key, std::string* error) {
  bool has_key = false;
  for (uint8_t byte : public_key) has_key |= byte != 0;
  if (!has_key) return Fail(error, "this VELKO has no update key built in");
  // BCrypt takes lengths as a 32-bit ULONG. Without this test the cast below could cut the length,
  // and only a part of the bytes would be hashed.
  if (signed_bytes.size() > std::numeric_limits<ULONG>::max()) {
    return Fail(error, "the signed bytes are too large");
  }

  const BcryptLibrary* bcrypt = BcryptLibrary::Get();
  if (bcrypt == nullptr) return Fail(error, "bcrypt.dll cannot be loaded");
  UniqueAlgorithmProvider sha256;
  NTSTATUS status = bcrypt->OpenAlgorithmProvider(
      sha256.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Fail(error, "SHA-256 is not available: " + StatusText(status));
  }
  std::array<UCHAR, 32> digest;
  // BCryptHash reads its input through a non-const pointer, but only reads.
  status = bcrypt->Hash(
      sha256.get(), nullptr, 0,
      reinterpret_cast<PUCHAR>(const_cast<char*>(signed_bytes.data())),
      static_cast<ULONG>(signed_bytes.size()), digest.data(),
      static_cast<ULONG>(digest.size()));
  if (!BCRYPT_SUCCESS(status)) {
    return Fail(error, "SHA-256 failed: " + StatusText(status));
  }

  UniqueAlgorithmProvider ecdsa;
  status = bcrypt->OpenAlgorithmProvider(
      ecdsa.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Fail(error, "ECDSA P-256 is not available: " + StatusText(status));
  }
  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + public_key.size());
  BCRYPT_ECCKEY_BLOB header;
  // The magic names both the algorithm and the curve, and cbKey is the length of one coordinate,
  // not of the pair. The blob is 8 + 64 = 72 bytes.
  header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = kCoordinateBytes;
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, public_key.data(),
              public_key.size());
  // Declared after its provider, so it is destroyed before it.
  UniqueBcryptKey key;
  status = bcrypt->ImportKeyPair(ecdsa.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                 key.put(), blob.data(),
                                 static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    return Fail(error, "the update key is no ECDSA P-256 public key: " +
                           StatusText(status));
  }

  // A copy, because BCrypt takes the signature through a non-const pointer and the parameter is
  // const.
  std::array<UCHAR, 64> signature_bytes;
  std::memcpy(signature_bytes.data(), signature.data(), signature.size());
  status = bcrypt->VerifySignature(
      key.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
      signature_bytes.data(), static_cast<ULONG>(signature_bytes.size()), 0);
  // The status stays in the text because any failure of the call ends here, not just a mismatch.
  if (!BCRYPT_SUCCESS(status)) {
    return Fail(error, "the feed's signature does not match the update key (" +
                           StatusText(status) + ")");
  }
  return true;
}
