// Owners for the handles of Windows' cryptography (BCrypt), so that every
// algorithm provider and key is released on every path from the moment it
// exists.
//
//   const BcryptLibrary* bcrypt = BcryptLibrary::Get();
//   if (bcrypt == nullptr) ...;  // bcrypt.dll is missing
//   UniqueAlgorithmProvider ecdsa;
//   if (!BCRYPT_SUCCESS(bcrypt->OpenAlgorithmProvider(ecdsa.put(), ...))) ...
//   UniqueBcryptKey key;
//   bcrypt->ImportKeyPair(ecdsa.get(), nullptr, ..., key.put(), ...);
//
// bcrypt.dll is loaded on first use, from the system folder, so only the
// updater loads it, never VELKO's start.
#pragma once

#include <windows.h>
// windows.h first.
#include <bcrypt.h>

#include <utility>

#include "runner/system/system_library.h"

struct BcryptLibrary {
  decltype(&::BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) CloseAlgorithmProvider = nullptr;
  decltype(&::BCryptHash) Hash = nullptr;
  decltype(&::BCryptImportKeyPair) ImportKeyPair = nullptr;
  decltype(&::BCryptDestroyKey) DestroyKey = nullptr;
  decltype(&::BCryptVerifySignature) VerifySignature = nullptr;

  // The library's functions; null when any of them is missing.
  static const BcryptLibrary* Get() {
    static const BcryptLibrary library = Load();
    return library.VerifySignature != nullptr ? &library : nullptr;
  }

 private:
  static BcryptLibrary Load() {
    const HMODULE module = LoadSystemLibrary(L"bcrypt.dll");
    BcryptLibrary library;
    if (!ResolveFunction(module, "BCryptOpenAlgorithmProvider",
                         &library.OpenAlgorithmProvider) ||
        !ResolveFunction(module, "BCryptCloseAlgorithmProvider",
                         &library.CloseAlgorithmProvider) ||
        !ResolveFunction(module, "BCryptHash", &library.Hash) ||
        !ResolveFunction(module, "BCryptImportKeyPair",
                         &library.ImportKeyPair) ||
        !ResolveFunction(module, "BCryptDestroyKey", &library.DestroyKey) ||
        !ResolveFunction(module, "BCryptVerifySignature",
                         &library.VerifySignature)) {
      return BcryptLibrary();
    }
    return library;
  }
};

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

// Only handles made through the library reach these, so it is loaded.
inline void CloseAlgorithmProvider(BCRYPT_ALG_HANDLE handle) {
  BcryptLibrary::Get()->CloseAlgorithmProvider(handle, 0);
}
inline void DestroyBcryptKey(BCRYPT_KEY_HANDLE handle) {
  BcryptLibrary::Get()->DestroyKey(handle);
}

using UniqueAlgorithmProvider =
    UniqueBcryptHandle<BCRYPT_ALG_HANDLE, CloseAlgorithmProvider>;
using UniqueBcryptKey = UniqueBcryptHandle<BCRYPT_KEY_HANDLE, DestroyBcryptKey>;
