// Owners for the handles of Windows' cryptography (BCrypt), so that every
// algorithm provider and key is released on every path from the moment it
// exists.
//
//   UniqueAlgorithmProvider ecdsa;
//   if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(ecdsa.put(), ...))) ...
//   UniqueBcryptKey key;
//   BCryptImportKeyPair(ecdsa.get(), nullptr, ..., key.put(), ...);
#pragma once

#include <windows.h>
// windows.h first.
#include <bcrypt.h>

#include <utility>

// `Handle` closed by `Close(handle)` at the end of the owner's scope.
template <typename Handle, void (*Close)(Handle)>
class UniqueBcryptHandle {
 public:
  UniqueBcryptHandle() = default;
  ~UniqueBcryptHandle() { reset(); }

  UniqueBcryptHandle(const UniqueBcryptHandle&) = delete;
  UniqueBcryptHandle& operator=(const UniqueBcryptHandle&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  Handle get() const { return handle_; }
  // For the functions that open one; releases the one held so far first.
  Handle* put() {
    reset();
    return &handle_;
  }
  void reset() {
    if (Handle old = std::exchange(handle_, nullptr)) Close(old);
  }

 private:
  Handle handle_ = nullptr;
};

inline void CloseAlgorithmProvider(BCRYPT_ALG_HANDLE handle) {
  BCryptCloseAlgorithmProvider(handle, 0);
}
inline void DestroyBcryptKey(BCRYPT_KEY_HANDLE handle) {
  BCryptDestroyKey(handle);
}

using UniqueAlgorithmProvider =
    UniqueBcryptHandle<BCRYPT_ALG_HANDLE, CloseAlgorithmProvider>;
using UniqueBcryptKey = UniqueBcryptHandle<BCRYPT_KEY_HANDLE, DestroyBcryptKey>;
