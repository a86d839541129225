/*
 * Replaces the installed VELKO from a second process and puts the old version back when asked.
 * StartInstaller copies the executable and its DLLs into the updates folder and starts that copy
 * with request bits; RunUpdateInstallerIfRequested, in the copy, takes them up. It waits for the
 * starter to end, then for the installation's folder to be free, then for the updates mutex, and
 * only then reads the state and runs Install or RollBack. Both drive msiexec and save their result
 * in the state file, which the next start of VELKO reads.
 */
#include "runner/updates/installer/update_installer.h"

// clang-format off
// <windows.h> comes first: the others build on its types.
#include <windows.h>
#include <msi.h>
#include <tlhelp32.h>
// clang-format on

#include <cwctype>
#include <string>
#include <vector>

#include "runner/system/app_data_folder.h"
#include "runner/system/ascii_text.h"
#include "runner/system/environment_block.h"
#include "runner/system/executable_version.h"
#include "runner/system/mutex_turn.h"
#include "runner/system/own_executable.h"
#include "runner/system/role_handover.h"
#include "runner/system/system_library.h"
#include "runner/system/unique_handle.h"
#include "runner/system/unix_time.h"
#include "runner/updates/msi_location.h"
#include "runner/updates/update_settings.h"
#include "runner/updates/updater/msi_download.h"
#include "runner/updates/updates_folder.h"

namespace {

// The installer's request bits.
constexpr uint32_t kInstall = 1;
// Without this bit a request is an install: kInstall itself is not tested.
constexpr uint32_t kRollBack = 2;
// Combined with the others: "install now" sends 1 | 4 = 5, a rollback 2 | 4 = 6.
constexpr uint32_t kRestart = 4;

// How long the installer waits for VELKO to end, and then for the other
// processes running from the installation's folder.
constexpr DWORD kEndWaitMilliseconds = 2 * 60 * 1000;
// How long it waits for an updater at work in the updates folder.
constexpr DWORD kTurnWaitMilliseconds = 2 * 60 * 1000;
// How long one msiexec run may take.
constexpr DWORD kMsiexecMilliseconds = 10 * 60 * 1000;
// msiexec's exit codes of a finished install.
constexpr DWORD kMsiSuccess = 0;
// The files are installed but some are replaced only when Windows restarts. This counts as
// success, and /norestart keeps msiexec from restarting the machine itself.
constexpr DWORD kMsiRebootRequired = 3010;

// The upgrade code every VELKO installer carries (installer/VELKO.wxs).
constexpr wchar_t kUpgradeCode[] = L"{6E1D4C2A-9B3F-4F57-A0C8-5D2E7B41C93A}";

// The path up to its last separator, without it; empty when there is none.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Whether a process other than this one runs an image from `folder`.
bool FolderInUse(const std::wstring& folder) {
  // Windows paths ignore case, so both sides are lowered. The final backslash keeps a neighbour
  // out: "c:\apps\velko\" is no prefix of "c:\apps\velko2\x.exe".
  const std::wstring prefix = Lower(folder) + L"\\";
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    // The limited right is enough to ask for the image path and is granted for more processes than
    // full query access. A process that still cannot be opened is passed over.
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION,
                                           FALSE, entry.th32ProcessID));
    if (!process) continue;
    wchar_t image[MAX_PATH];
    // In: the buffer's size. Out: the length of the path without its terminator, which is why the
    // string is built from `image` and `size`.
    DWORD size = MAX_PATH;
    if (QueryFullProcessImageNameW(process.get(), 0, image, &size) &&
        Lower(std::wstring(image, size)).rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Looks four times a second until no other process runs from the folder; false after
// kEndWaitMilliseconds. The folder is looked at before the clock, so it is checked at least once.
bool WaitUntilFolderFree(const std::wstring& folder) {
  const ULONGLONG deadline = GetTickCount64() + kEndWaitMilliseconds;
  while (FolderInUse(folder)) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(250);
  }
  return true;
}

// Runs msiexec with `arguments` and returns its exit code; ~0u when it could
// not run or did not end in time.
DWORD RunMsiexec(const std::wstring& arguments) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // A length of MAX_PATH or more is the size the buffer would have needed, not a path that was
  // written.
  if (length == 0 || length >= MAX_PATH) return ~0u;
  const std::wstring msiexec = std::wstring(system, length) + L"\\msiexec.exe";
  // CreateProcessW may write into the command line, so it gets a string of its own that can be
  // changed. The program is named by its full path, so no search path is consulted.
  std::wstring command_line = L"\"" + msiexec + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(msiexec.c_str(), command_line.data(), nullptr, nullptr,
                      FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    return ~0u;
  }
  const UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);
  if (WaitForSingleObject(process.get(), kMsiexecMilliseconds) !=
      WAIT_OBJECT_0) {
    return ~0u;
  }
  DWORD code = ~0u;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

bool Installed(DWORD code) {
  return code == kMsiSuccess || code == kMsiRebootRequired;
}

// The failure as text for the state file, such as "the install failed (msiexec exit code 1603)";
// ~0u is RunMsiexec's own value and no exit code.
std::string DescribeMsiexec(const char* what, DWORD code) {
  return code == ~0u ? std::string(what) + " did not run to its end"
                     : std::string(what) + " failed (msiexec exit code " +
                           std::to_string(code) + ")";
}

// Windows Installer's own copy of the installed VELKO package, copied to
// `target`: the MSI of the running version when the user installed it
// without the updater.
bool CopyInstalledPackage(const std::wstring& target) {
  const HMODULE msi = LoadSystemLibrary(L"msi.dll");
  // decltype takes only the type of the function, so these calls need no import of msi.dll; the
  // addresses are looked up at run time.
  decltype(&MsiEnumRelatedProductsW) enumerate = nullptr;
  decltype(&MsiGetProductInfoW) info = nullptr;
  if (!ResolveFunction(msi, "MsiEnumRelatedProductsW", &enumerate) ||
      !ResolveFunction(msi, "MsiGetProductInfoW", &info)) {
    return false;
  }
  // A product code is a GUID in braces, 38 characters, plus the terminator.
  wchar_t product[39] = {};
  // Index 0 asks for the first product with this upgrade code; an error also means that none is
  // installed.
  if (enumerate(kUpgradeCode, 0, 0, product) != ERROR_SUCCESS) return false;
  wchar_t package[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (info(product, INSTALLPROPERTY_LOCALPACKAGE, package, &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  return CopyFileW(package, target.c_str(), FALSE) != FALSE;
}

// Starts VELKO again from `executable`, in its folder, as the user would.
void StartVelko(const std::wstring& executable) {
  // Passed on as a block of UTF-16 text, hence CREATE_UNICODE_ENVIRONMENT below. If it cannot be
  // made, VELKO is not started.
  std::wstring environment;
  if (!CopyEnvironmentWithoutRoles(&environment)) return;
  std::wstring command_line = L"\"" + executable + L"\"";
  const std::wstring folder = FolderOf(executable);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // Out of the job the installer may be in, when that job allows it.
  if (CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr,
                     FALSE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB,
                     environment.data(), folder.c_str(), &startup, &info) ||
      CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr,
                     FALSE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                     folder.c_str(), &startup, &info)) {
    // Nobody waits for the new VELKO. Closing the handles does not end it.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
}

// Keeps the MSIs of the versions named and deletes the other verified ones.
void DeleteOtherMsis(const std::wstring& folder,
                     const std::vector<std::string>& kept) {
  // The names are gathered first and deleted after the search has run through, so the folder does
  // not change under it. A download still named ".msi.partial" does not match the pattern.
  std::vector<std::wstring> unused;
  WIN32_FIND_DATAW found;
  const UniqueFind search(FindFirstFileExW((folder + L"\\VELKO-*.msi").c_str(),
                                           FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0));
  if (search.get() == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    bool keep = false;
    // An empty entry, passed when there is no previous MSI, matches no file, as each name found
    // begins with "VELKO-".
    for (const std::string& k : kept) keep = keep || WidenAscii(k) == name;
    if (!keep) unused.push_back(name);
  } while (FindNextFileW(search.get(), &found));
  for (const std::wstring& name : unused) {
    DeleteFileW((folder + L"\\" + name).c_str());
  }
}

// Installs the verified update over the running version; the caller holds the updates mutex. True
// once msiexec succeeded. A refused MSI or a failed install turns the update to kFailed, after
// which UpdateWaiting no longer offers it.
bool Install(const std::wstring& folder, const std::wstring& velko,
             UpdateState* state) {
  // This process runs from a copy of the old executable, so its version is still the one being
  // replaced, even after msiexec has changed the installed files.
  const std::optional<UpdateVersion> running =
      ParseUpdateVersion(ExecutableVersion());
  // Checked again under the mutex: UpdateWaiting read the state without it, in the process that
  // started this one.
  if (!running || !state->found ||
      state->found->state != FoundUpdateState::kVerified ||
      !(*running < state->found->version)) {
    return false;
  }
  FoundUpdate& found = *state->found;
  const std::wstring msi = UpdatesFile(folder, MsiFileName(found.version));
  // The file waited in a folder of the user's: it is checked again.
  if (std::optional<std::string> refusal =
          CheckDownloadedMsi(msi, found, velko)) {
    found.state = FoundUpdateState::kFailed;
    found.failure = *refusal;
    DeleteFileW(msi.c_str());
    WriteUpdateStateFile(folder, *state);
    return false;
  }
  const std::string previous = MsiFileName(*running);
  const std::wstring previous_path = UpdatesFile(folder, previous);
  // This must come before msiexec runs: afterwards the package Windows Installer holds is the new
  // version's. A copy already in the updates folder is preferred. If neither is to be had the
  // install goes on, but cannot be rolled back.
  const bool has_previous =
      FileExists(previous_path) || CopyInstalledPackage(previous_path);

  const DWORD code = RunMsiexec(L"/i \"" + msi + L"\" /qn /norestart");
  if (!Installed(code)) {
    found.state = FoundUpdateState::kFailed;
    found.failure = DescribeMsiexec("the install", code);
    WriteUpdateStateFile(folder, *state);
    return false;
  }
  // The version left, the version reached and the time; RollBack fills it in the same order.
  state->installed = InstalledUpdate{*running, found.version, UnixTimeNow()};
  state->probation = Probation{found.version, 0, 0, 0, 0};
  // An empty name tells RollBackInsteadOfStarting that there is nothing to go back to.
  state->previous_msi = has_previous ? previous : std::string();
  // `found` refers into state->found, so the file name is taken before reset() destroys what it
  // refers to.
  const std::string installed_msi = MsiFileName(found.version);
  state->found.reset();
  WriteUpdateStateFile(folder, *state);
  // The new version's own MSI is kept as well, because RollBack uninstalls by it.
  DeleteOtherMsis(folder, {installed_msi, state->previous_msi});
  return true;
}

// Replaces the running version with the one in previous_msi; the caller holds the updates mutex.
// On failure the probation and previous_msi stay as they were and only last_check_outcome changes.
bool RollBack(const std::wstring& folder, UpdateState* state) {
  const std::optional<UpdateVersion> running =
      ParseUpdateVersion(ExecutableVersion());
  // Cuts the version out of the name, 6 characters before it and 8 after:
  // "VELKO-1.7.0+2060-x64.msi" has 24, so 24 - 6 - 8 = 10 remain, "1.7.0+2060".
  const std::optional<UpdateVersion> previous =
      state->previous_msi.empty()
          ? std::nullopt
          // "VELKO-" VERSION "-x64.msi" (MsiFileName)
          : ParseUpdateVersion(state->previous_msi.substr(
                6, state->previous_msi.size() - 6 - 8));
  // Leaves before anything is uninstalled when either version is unknown.
  if (!running || !previous) return false;
  const std::wstring bad_msi = UpdatesFile(folder, MsiFileName(*running));
  const std::wstring previous_msi = UpdatesFile(folder, state->previous_msi);
  // `code` holds the step that decides the outcome: the uninstall if that failed, else the install
  // of the previous MSI. The exit code of putting the bad version back is not stored, so the
  // outcome still tells why the rollback failed.
  DWORD code = RunMsiexec(L"/x \"" + bad_msi + L"\" /qn /norestart");
  if (Installed(code)) {
    code = RunMsiexec(L"/i \"" + previous_msi + L"\" /qn /norestart");
    if (!Installed(code)) {
      // Better the version that crashes than none at all.
      RunMsiexec(L"/i \"" + bad_msi + L"\" /qn /norestart");
    }
  }
  if (!Installed(code)) {
    state->last_check_outcome = DescribeMsiexec("the rollback", code);
    WriteUpdateStateFile(folder, *state);
    return false;
  }
  state->installed = InstalledUpdate{*running, *previous, UnixTimeNow()};
  // The previous version is not put on probation, and with previous_msi cleared no further
  // rollback can follow from this one.
  state->probation.reset();
  state->previous_msi.clear();
  WriteUpdateStateFile(folder, *state);
  DeleteOtherMsis(folder, {MsiFileName(*previous)});
  return true;
}

// Copies this VELKO.exe and the libraries beside it into the updates
// folder's "installer\"; the copy's path, or empty.
std::wstring CopyInstaller(const std::wstring& folder) {
  const std::wstring executable = OwnExecutablePath();
  const std::wstring source = FolderOf(executable);
  const std::wstring target = folder + L"\\installer";
  // A folder left by an earlier run is used again. GetLastError is asked directly after the call,
  // before another one can change it.
  if (executable.empty() || (!CreateDirectoryW(target.c_str(), nullptr) &&
                             GetLastError() != ERROR_ALREADY_EXISTS)) {
    return std::wstring();
  }
  if (!CopyFileW(executable.c_str(), (target + L"\\VELKO.exe").c_str(),
                 FALSE)) {
    return std::wstring();
  }
  WIN32_FIND_DATAW found;
  const UniqueFind search(FindFirstFileExW((source + L"\\*.dll").c_str(),
                                           FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0));
  if (search.get() != INVALID_HANDLE_VALUE) {
    do {
      // One library that cannot be copied gives up the whole copy, so the installer does not start
      // with a DLL missing or left over from an earlier copy.
      if (!CopyFileW((source + L"\\" + found.cFileName).c_str(),
                     (target + L"\\" + found.cFileName).c_str(), FALSE)) {
        return std::wstring();
      }
    } while (FindNextFileW(search.get(), &found));
  }
  return target + L"\\VELKO.exe";
}

// Prepares the copy and starts it with the request bits. The caller learns only that it failed;
// the text in `error` is dropped.
bool StartInstaller(uint32_t request) {
  std::wstring error;
  const std::wstring folder = EnsureUpdatesFolder(&error);
  if (folder.empty()) return false;
  const std::wstring copy = CopyInstaller(folder);
  return !copy.empty() && StartRole(kUpdateInstallerVariable, CREATE_NO_WINDOW,
                                    request, copy.c_str());
}

}  // namespace

bool RunUpdateInstallerIfRequested(int* exit_code) {
  TakenRole taken;
  if (!TakeRole(kUpdateInstallerVariable, &taken)) return false;
  // No message box for a crash or a missing disk: nobody may be there to close it, and it would
  // hold up the installer.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  *exit_code = 1;
  {
    const UniqueHandle starter(taken.starter);
    // If the starter has not ended in time, its files are still in use: nothing is installed, and
    // nothing is restarted since it still runs. The exit code stays 1.
    if (starter && WaitForSingleObject(starter.get(), kEndWaitMilliseconds) !=
                       WAIT_OBJECT_0) {
      return true;
    }
  }
  // The installed executable, as the starter ran from there. This process's own path would name
  // the copy in the updates folder.
  const std::wstring velko = taken.starter_path;
  const bool restart = (taken.request & kRestart) != 0;
  bool done = false;
  if (WaitUntilFolderFree(FolderOf(velko))) {
    const NamedMutexTurn turn(kUpdatesMutexName, kTurnWaitMilliseconds);
    std::wstring error;
    const std::wstring folder = EnsureUpdatesFolder(&error);
    // The state is read only once the mutex is held, and the mutex stays held through the msiexec
    // runs, so no other holder changes the state meanwhile.
    if (turn.held() && !folder.empty()) {
      UpdateState state = ReadUpdateStateFile(folder);
      done = (taken.request & kRollBack) != 0 ? RollBack(folder, &state)
                                              : Install(folder, velko, &state);
    }
  }
  // Also after a failure, so that the user gets VELKO back. The mutex is released by now; the new
  // VELKO tries for it without waiting when it counts its start on probation.
  if (restart) StartVelko(velko);
  *exit_code = done ? 0 : 1;
  return true;
}

bool UpdateWaiting(const UpdateConfig& config) {
  if (!ReadUpdateSettings(config.feed_url, config.has_key).Enabled()) {
    return false;
  }
  const std::wstring folder = AppDataFolderPath(L"Updates");
  if (folder.empty()) return false;
  const UpdateState state = ReadUpdateStateFile(folder);
  const std::optional<UpdateVersion> running =
      ParseUpdateVersion(ExecutableVersion());
  // Only a look without the mutex, which does not read the MSI itself; Install checks state and
  // file again.
  return running && state.found &&
         state.found->state == FoundUpdateState::kVerified &&
         *running < state.found->version &&
         FileExists(UpdatesFile(folder, MsiFileName(state.found->version)));
}

bool StartUpdateInstall(const UpdateConfig& config, bool restart) {
  return UpdateWaiting(config) &&
         StartInstaller(kInstall | (restart ? kRestart : 0));
}

bool StartRollback() { return StartInstaller(kRollBack | kRestart); }
