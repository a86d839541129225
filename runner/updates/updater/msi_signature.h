// The Authenticode check of a downloaded MSI, after its size and SHA-256
// matched the feed: its signature must be whole (the digest over its content
// matches, WinVerifyTrust), and when the running VELKO.exe is signed, the MSI
// must be signed with the same certificate. The certificate is compared
// here, not left to the system's trust: an MSI signed by anyone else that
// Windows trusts is not VELKO's, and a release's own certificate need not
// chain to a root this machine trusts for the MSI to be the release's.
#pragma once

#include <optional>
#include <string>

// nullopt when `msi` passes; else why not, as one sentence.
std::optional<std::string> CheckMsiSignature(const std::wstring& msi,
                                             const std::wstring& executable);
