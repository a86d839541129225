#include "runner/crash/uploader/uploader.h"

// clang-format off
// <windows.h> comes first: <ntsecapi.h> builds on its types.
#include <windows.h>
#include <ntsecapi.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "runner/crash/handover/request.h"
#include "runner/crash/reports/pending_uploads.h"
#include "runner/crash/reports/reports_folder.h"
#include "runner/crash/uploader/dump_upload.h"
#include "runner/crash/uploader/multipart_form.h"
#include "runner/crash/uploader/upload_schedule.h"
#include "runner/crash/uploader/upload_settings.h"
#include "runner/system/executable_version.h"
#include "runner/system/mutex_turn.h"
#include "runner/system/role_handover.h"
#include "runner/system/unique_handle.h"

namespace {

// Held by the uploader at work: one at a time, per user session.
constexpr wchar_t kUploaderMutexName[] = L"Local\\VELKO-crash-uploads";
// How long an uploader waits for another one to finish.
constexpr DWORD kTurnWaitMilliseconds = 10 * 60 * 1000;
// An uploader ends after this long whatever it waits for: each step of an
// upload has a timeout, but an uploader must never linger.
constexpr DWORD kUploaderLifetimeMilliseconds = 30 * 60 * 1000;

DWORD WINAPI EndUploaderWhenOverdue(void* /*unused*/) {
  Sleep(kUploaderLifetimeMilliseconds);
  // What was cut off stays pending: its attempt was recorded as failed.
  TerminateProcess(GetCurrentProcess(), 2);
  return 0;
}

// Random bytes from the system's generator.
bool Random(unsigned char* bytes, size_t size) {
  return RtlGenRandom(bytes, static_cast<ULONG>(size)) != FALSE;
}

// The installation's identifier, made (and saved) on first use.
bool EnsureInstallationGuid(const std::wstring& folder, UploadState* state) {
  if (IsInstallationGuid(state->guid)) return true;
  unsigned char random[16];
  if (!Random(random, sizeof(random))) return false;
  state->guid = MakeInstallationGuid(random);
  return WriteUploadStateFile(folder, *state);
}

// Sends the dumps due, one at a time; true when all of them went.
bool UploadDueDumps() {
  const NamedMutexTurn turn(kUploaderMutexName, kTurnWaitMilliseconds);
  if (!turn.held()) return false;

  std::wstring error;
  const std::wstring folder = EnsureCrashReportsFolder(&error);
  if (folder.empty()) return false;
  RemoveUnfinishedUploadWrites(folder);
  UploadState state = ReadUploadStateFile(folder);
  if (!EnsureInstallationGuid(folder, &state)) return false;
  const std::string version = ExecutableVersion();

  bool all_delivered = true;
  for (;;) {
    // Read again before each dump: the user may have changed their mind,
    // and another writer may have added a dump.
    const CrashUploadSettings settings = ReadCrashUploadSettings();
    if (!settings.Enabled()) break;
    std::vector<std::string> all;
    const std::vector<std::string> pending = ListPendingDumps(folder, &all);
    const int64_t now = UnixTimeNow();
    ForgetOldUploadRecords(&state, all, now);
    const std::vector<std::string> due = ChooseUploads(pending, state, now);
    if (due.empty()) break;
    const std::string& dump = due.front();
    // Counted before connecting: an upload cut off by the end of the
    // process or the machine counts as a failed one.
    RecordUploadAttempt(&state, dump, now);
    if (!WriteUploadStateFile(folder, state)) return false;
    const DumpUploadResult result =
        UploadDump(*settings.address.url, folder, dump, state.guid, version);
    all_delivered = all_delivered && result.delivered;
    RecordUploadOutcome(&state, dump, result.delivered, result.reason);
    if (!WriteUploadStateFile(folder, state)) return false;
  }
  WriteUploadStateFile(folder, state);
  return all_delivered;
}

bool UploadsDue() {
  const CrashUploadSettings settings = ReadCrashUploadSettings();
  if (!settings.Enabled()) return false;
  std::wstring error;
  const std::wstring folder = EnsureCrashReportsFolder(&error);
  if (folder.empty()) return false;
  const std::vector<std::string> pending = ListPendingDumps(folder, nullptr);
  if (pending.empty()) return false;
  return !ChooseUploads(pending, ReadUploadStateFile(folder), UnixTimeNow())
              .empty();
}

}  // namespace

bool RunCrashUploaderIfRequested(int* exit_code) {
  if (!TakeRole(kCrashUploaderVariable)) return false;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const UniqueHandle watchdog(
      CreateThread(nullptr, 64 * 1024, EndUploaderWhenOverdue, nullptr,
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  *exit_code = UploadDueDumps() ? 0 : 1;
  return true;
}

void StartCrashUploaderIfDue() {
  if (!UploadsDue()) return;
  // Out of the job that ends the writer with VELKO: the upload goes on after
  // both ended. In the background: it never competes with the app.
  StartRole(kCrashUploaderVariable,
            CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS);
}

std::string InstallationGuid() {
  const NamedMutexTurn turn(kUploaderMutexName, kTurnWaitMilliseconds);
  if (!turn.held()) return std::string();
  std::wstring error;
  const std::wstring folder = EnsureCrashReportsFolder(&error);
  if (folder.empty()) return std::string();
  UploadState state = ReadUploadStateFile(folder);
  return EnsureInstallationGuid(folder, &state) ? state.guid : std::string();
}
