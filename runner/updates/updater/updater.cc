#include "runner/updates/updater/updater.h"

#include <windows.h>

#include <optional>
#include <string>

#include "runner/crash/uploader/uploader.h"
#include "runner/https/https_client.h"
#include "runner/system/executable_version.h"
#include "runner/system/mutex_turn.h"
#include "runner/system/own_executable.h"
#include "runner/system/role_handover.h"
#include "runner/system/unique_handle.h"
#include "runner/system/unix_time.h"
#include "runner/updates/check_schedule.h"
#include "runner/updates/feed_signature.h"
#include "runner/updates/msi_location.h"
#include "runner/updates/update_feed.h"
#include "runner/updates/update_rules.h"
#include "runner/updates/update_settings.h"
#include "runner/updates/updater/msi_download.h"
#include "runner/updates/updates_folder.h"

namespace {

// The request bit of a check the app asked for.
constexpr uint32_t kCheckAsked = 1;
// How long an updater waits for another one to finish.
constexpr DWORD kTurnWaitMilliseconds = 10 * 60 * 1000;
// An updater ends after this long whatever it waits for: past the feed's
// exchange, the download's deadline and the wait for its turn.
constexpr DWORD kUpdaterLifetimeMilliseconds =
    kTurnWaitMilliseconds + static_cast<DWORD>(kMsiDownloadDeadline) +
    5 * 60 * 1000;

// A call that outran its deadline, or an updater that outlived its time:
// the state file says what was under way, and the partial file keeps what
// arrived.
void EndUpdater() { TerminateProcess(GetCurrentProcess(), 2); }

DWORD WINAPI EndUpdaterWhenOverdue(void* /*unused*/) {
  Sleep(kUpdaterLifetimeMilliseconds);
  EndUpdater();
  return 0;
}

// The feed's bytes, or nullopt with the reason in `reason`.
std::optional<std::string> FetchFeed(const ServerUrl& url,
                                     std::string* reason) {
  HttpsExchange exchange(L"VELKO updater", EndUpdater);
  if (!exchange.Open(url, L"GET") || !exchange.SendHeaders(L"", 0) ||
      !exchange.ReceiveAnswer()) {
    *reason = "the feed could not be fetched: " + exchange.failure();
    return std::nullopt;
  }
  if (exchange.status() != 200) {
    *reason = "the feed's server answered " + std::to_string(exchange.status());
    return std::nullopt;
  }
  std::string feed;
  if (!exchange.ReadBody(kMaxFeedBytes + 1, &feed)) {
    *reason = "the feed could not be fetched: " + exchange.failure();
    return std::nullopt;
  }
  if (feed.size() > kMaxFeedBytes) {
    *reason =
        "the feed is longer than " + std::to_string(kMaxFeedBytes) + " bytes";
    return std::nullopt;
  }
  return feed;
}

// The verified feed's release, or nullopt with the reason in `reason`.
std::optional<UpdateFeed> VerifyFeed(const std::string& bytes,
                                     const UpdateConfig& config,
                                     std::string* reason) {
  std::string error;
  const std::optional<SignedFeed> split = SplitSignedFeed(bytes, &error);
  if (!split) {
    *reason = "the feed is refused: " + error;
    return std::nullopt;
  }
  if (!VerifyFeedSignature(split->signed_bytes, split->signature,
                           config.public_key, &error)) {
    *reason = "the feed's signature does not verify: " + error;
    return std::nullopt;
  }
  std::optional<UpdateFeed> feed = ParseUpdateFeed(split->signed_bytes, &error);
  if (!feed) *reason = "the feed is refused: " + error;
  return feed;
}

bool SameRelease(const FoundUpdate& found, const UpdateFeed& feed) {
  return found.version == feed.version && found.msi == feed.msi &&
         found.msi_size == feed.msi_size && found.msi_sha256 == feed.msi_sha256;
}

// Deletes what an earlier check downloaded of a release no longer offered.
void ForgetDownload(const std::wstring& folder, const FoundUpdate& found) {
  DeleteFileW(UpdatesFile(folder, PartialName(found.version)).c_str());
  DeleteFileW(UpdatesFile(folder, MsiFileName(found.version)).c_str());
}

// One check and, for a release the rules take, its download. The state is
// written before each step that may not end (a process ended in the middle
// leaves what it did); returns whether the check went through.
bool Check(const UpdateConfig& config, const UpdateSettings& settings,
           const std::wstring& folder, UpdateState* state) {
  const int64_t now = UnixTimeNow();
  const std::optional<UpdateVersion> running =
      ParseUpdateVersion(ExecutableVersion());
  if (!running) return false;
  state->last_check = now;
  state->last_check_outcome = "the check did not end";
  if (!WriteUpdateStateFile(folder, *state)) return false;

  std::string reason;
  const std::optional<std::string> bytes =
      FetchFeed(*settings.feed.url, &reason);
  const std::optional<UpdateFeed> feed =
      bytes ? VerifyFeed(*bytes, config, &reason) : std::nullopt;
  if (!feed) {
    state->last_check_outcome = reason;
    WriteUpdateStateFile(folder, *state);
    return false;
  }
  const UpdateContext context = {now, *running, state->highest_seen,
                                 state->bad_versions, InstallationGuid()};
  const UpdateRefusal refusal = CheckUpdate(*feed, context);
  // A verified feed that has not expired raises the bar for later ones,
  // whether or not this installation takes its release.
  if (!CheckNotExpired(*feed, now) &&
      (!state->highest_seen || *state->highest_seen < feed->version)) {
    state->highest_seen = feed->version;
  }
  // A release found before and installed since is done with (its MSI stays
  // for a rollback).
  if (state->found && state->found->version <= *running) state->found.reset();
  if (refusal) {
    state->last_check_outcome = *refusal;
    return WriteUpdateStateFile(folder, *state);
  }

  std::string error;
  const std::optional<std::string> msi_url =
      ResolveMsiUrl(settings.feed.InUse(), feed->msi, &error);
  std::optional<ServerUrl> msi_address =
      msi_url ? ParseServerUrl(*msi_url, &error) : std::nullopt;
  if (!msi_address) {
    state->last_check_outcome = "the feed's MSI address is refused: " + error;
    return WriteUpdateStateFile(folder, *state);
  }
  if (state->found && !SameRelease(*state->found, *feed)) {
    ForgetDownload(folder, *state->found);
    state->found.reset();
  }
  if (!state->found) {
    state->found = FoundUpdate{feed->version,
                               feed->msi,
                               feed->msi_size,
                               feed->msi_sha256,
                               FoundUpdateState::kFound,
                               ""};
  }
  FoundUpdate& found = *state->found;
  const std::wstring executable = OwnExecutablePath();
  if (found.state == FoundUpdateState::kVerified &&
      !CheckDownloadedMsi(UpdatesFile(folder, MsiFileName(found.version)),
                          found, executable)) {
    state->last_check_outcome =
        found.version.ToString() + " is downloaded and verified";
    return WriteUpdateStateFile(folder, *state);
  }
  found.state = FoundUpdateState::kDownloading;
  found.failure.clear();
  state->last_check_outcome = found.version.ToString() + " is downloading";
  if (!WriteUpdateStateFile(folder, *state)) return false;

  const MsiDownloadResult download =
      DownloadMsi(*msi_address, folder, found, executable, EndUpdater);
  switch (download.outcome) {
    case MsiDownloadResult::kVerified:
      found.state = FoundUpdateState::kVerified;
      state->last_check_outcome =
          found.version.ToString() + " is downloaded and verified";
      break;
    case MsiDownloadResult::kRefused:
      found.state = FoundUpdateState::kFailed;
      found.failure = download.reason;
      state->last_check_outcome = download.reason;
      break;
    case MsiDownloadResult::kUnfinished:
      state->last_check_outcome = download.reason;
      break;
  }
  return WriteUpdateStateFile(folder, *state) &&
         download.outcome == MsiDownloadResult::kVerified;
}

bool CheckForUpdate(const UpdateConfig& config, bool asked) {
  const UpdateSettings settings =
      ReadUpdateSettings(config.feed_url, config.has_key);
  if (!settings.Enabled()) return false;
  const NamedMutexTurn turn(kUpdatesMutexName, kTurnWaitMilliseconds);
  if (!turn.held()) return false;
  std::wstring error;
  const std::wstring folder = EnsureUpdatesFolder(&error);
  if (folder.empty()) return false;
  UpdateState state = ReadUpdateStateFile(folder);
  // Another updater may have checked while this one waited.
  if (!asked &&
      (!settings.automatic || !UpdateCheckDue(state, UnixTimeNow()))) {
    return true;
  }
  return Check(config, settings, folder, &state);
}

}  // namespace

bool RunUpdaterIfRequested(const UpdateConfig& config, int* exit_code) {
  TakenRole taken;
  if (!TakeRole(kUpdaterVariable, &taken)) return false;
  const UniqueHandle starter(taken.starter);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const UniqueHandle watchdog(
      CreateThread(nullptr, 64 * 1024, EndUpdaterWhenOverdue, nullptr,
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  *exit_code =
      CheckForUpdate(config, (taken.request & kCheckAsked) != 0) ? 0 : 1;
  return true;
}

void StartUpdateCheckIfDue(const UpdateConfig& config) {
  const UpdateSettings settings =
      ReadUpdateSettings(config.feed_url, config.has_key);
  if (!settings.Enabled() || !settings.automatic) return;
  std::wstring error;
  const std::wstring folder = EnsureUpdatesFolder(&error);
  if (folder.empty() ||
      !UpdateCheckDue(ReadUpdateStateFile(folder), UnixTimeNow())) {
    return;
  }
  // In the background, out of VELKO's job: it never competes with the app,
  // and a download goes on after VELKO ended.
  StartRole(kUpdaterVariable, CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS);
}

bool StartUpdateCheckNow(const UpdateConfig& config) {
  if (!ReadUpdateSettings(config.feed_url, config.has_key).Enabled()) {
    return false;
  }
  return StartRole(kUpdaterVariable,
                   CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS, kCheckAsked);
}
