// Downloads a release's MSI into the updates folder and checks it: into
// PartialName(version) first, resumed from what an earlier check left there
// (a Range request), never past the feed's size, within one deadline for the
// whole download; renamed to MsiFileName(version) once its size, its SHA-256
// and its signature (msi_signature.h) are the release's.
//
// What happens to the partial file:
//   - cut off, a server that hangs or answers an error, a full disk: it
//     stays, and the next check goes on from its end;
//   - too long, the wrong SHA-256 or signature: it is deleted.
#pragma once

#include <cstdint>
#include <string>

#include "runner/https/https_client.h"
#include "runner/https/server_url.h"
#include "runner/updates/update_state.h"

// How long one download may take in all, however the server spreads it out.
inline constexpr uint64_t kMsiDownloadDeadline = 20 * 60 * 1000;

struct MsiDownloadResult {
  enum Outcome {
    kVerified,    // the MSI is in place and checked
    kRefused,     // it failed a check and was deleted
    kUnfinished,  // it stopped short; the partial file stays
  };
  Outcome outcome = kUnfinished;
  std::string reason;  // why, unless kVerified
};

// `found` names the release; `url` is its MSI's address; `executable` is
// the running VELKO.exe, whose signer the MSI's must match.
MsiDownloadResult DownloadMsi(const ServerUrl& url, const std::wstring& folder,
                              const FoundUpdate& found,
                              const std::wstring& executable,
                              HttpsOverrunHandler on_overrun);

// Whether the MSI in the folder (MsiFileName of `found`) is still the
// release's: its size, its SHA-256 and its signature. nullopt when it is,
// else why not.
std::optional<std::string> CheckDownloadedMsi(const std::wstring& path,
                                              const FoundUpdate& found,
                                              const std::wstring& executable);
