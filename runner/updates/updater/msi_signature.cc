/*
 * Has Windows verify the Authenticode signatures of the running program and of an MSI, and
 * compares their signer certificates byte by byte. CheckMsiSignature loads the functions through
 * Wintrust, then calls VerifySignature once for each file. What it learns about the executable
 * decides how the MSI is judged: a signed executable sets the certificate to match and excuses
 * failures of trust alone, while without one the verdict of Windows decides.
 */
#include "runner/updates/updater/msi_signature.h"

// clang-format off
// <windows.h> comes first: the signing headers build on its types.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <cstdio>
#include <vector>

#include "runner/system/system_library.h"

namespace {

// wintrust.dll, loaded when an MSI is checked and never by VELKO itself.
struct Wintrust {
  Wintrust() {
    const HMODULE module = LoadSystemLibrary(L"wintrust.dll");
    loaded = ResolveFunction(module, "WinVerifyTrust", &verify) &&
             ResolveFunction(module, "WTHelperProvDataFromStateData",
                             &provider_data) &&
             ResolveFunction(module, "WTHelperGetProvSignerFromChain",
                             &signer_from_chain);
  }
  // True only when all three functions were found; test it before calling through the pointers.
  bool loaded = false;
  decltype(&::WinVerifyTrust) verify = nullptr;
  decltype(&::WTHelperProvDataFromStateData) provider_data = nullptr;
  decltype(&::WTHelperGetProvSignerFromChain) signer_from_chain = nullptr;
};

struct Signature {
  LONG status = TRUST_E_NOSIGNATURE;
  std::vector<BYTE> signer;  // the signer's certificate, DER
};

// WinVerifyTrust's verdict on `path` and its signer's certificate, without
// any network access or user interface.
Signature VerifySignature(const Wintrust& wintrust, const std::wstring& path) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // VERIFY leaves its state open so that the signer can be read from it; the CLOSE call below
  // frees that state.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  Signature signature;
  signature.status =
      wintrust.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The signer is read whatever the verdict was, because a certificate that is untrusted or
  // expired is still needed for the comparison.
  if (data.hWVTStateData != nullptr) {
    CRYPT_PROVIDER_DATA* provider = wintrust.provider_data(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? wintrust.signer_from_chain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 &&
        signer->pasCertChain != nullptr &&
        signer->pasCertChain[0].pCert != nullptr) {
      const CERT_CONTEXT* certificate = signer->pasCertChain[0].pCert;
      // The certificate belongs to the state data, so its bytes are copied before the state is
      // closed. Entry 0 of the chain is the signer's own certificate.
      signature.signer.assign(
          certificate->pbCertEncoded,
          certificate->pbCertEncoded + certificate->cbCertEncoded);
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    wintrust.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  }
  return signature;
}

// Failures of the certificate's trust, not of the signature: a signer
// certificate that does not chain to a trusted root, or has expired since.
bool OnlyTrustFailed(LONG status) {
  return status == static_cast<LONG>(CERT_E_UNTRUSTEDROOT) ||
         status == static_cast<LONG>(CERT_E_CHAINING) ||
         status == static_cast<LONG>(CERT_E_EXPIRED);
}

std::string Hex(LONG status) {
  char text[16];
  // The cast prints a negative status as eight hex digits: CERT_E_EXPIRED gives 0x800B0101.
  std::snprintf(text, sizeof(text), "0x%08lX",
                static_cast<unsigned long>(status));
  return text;
}

}  // namespace

std::optional<std::string> CheckMsiSignature(const std::wstring& msi,
                                             const std::wstring& executable) {
  const Wintrust wintrust;
  if (!wintrust.loaded) return "the system cannot check signatures";
  const Signature own = VerifySignature(wintrust, executable);
  const bool own_signed = !own.signer.empty() && (own.status == ERROR_SUCCESS ||
                                                  OnlyTrustFailed(own.status));
  const Signature update = VerifySignature(wintrust, msi);
  if (update.status == static_cast<LONG>(TRUST_E_NOSIGNATURE)) {
    return "the MSI is not signed";
  }
  // A failure of trust is excused only when there is a certificate to compare below. An MSI whose
  // certificate has expired gets past this point if own_signed is true and is refused if not; a
  // digest that does not match is refused either way.
  if (update.status != ERROR_SUCCESS &&
      !(own_signed && OnlyTrustFailed(update.status))) {
    return "the MSI's signature does not verify (" + Hex(update.status) + ")";
  }
  // Verifying is not enough here: a valid signature by another signer is refused, and so is one
  // made with a renewed certificate, whose bytes differ.
  if (own_signed && update.signer != own.signer) {
    return "the MSI is signed with another certificate than VELKO.exe";
  }
  return std::nullopt;
}
