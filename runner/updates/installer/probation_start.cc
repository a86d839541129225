/*
 * Decides, before VELKO goes on starting, whether this start should give way to a rollback. The
 * update state is read once without the updates mutex, to leave early when nothing is on
 * probation, and again under it before anything is changed. The names of the crash dumps and the
 * running version then go into OnProbationStart, which updates the state in memory and says
 * whether to save it or roll back. Every path that does not both save the state and start the
 * installer returns false, so VELKO starts as usual.
 */
#include "runner/updates/installer/probation_start.h"

#include <windows.h>

#include <string>
#include <vector>

#include "runner/system/app_data_folder.h"
#include "runner/system/executable_version.h"
#include "runner/system/mutex_turn.h"
#include "runner/system/unique_handle.h"
#include "runner/system/unix_time.h"
#include "runner/updates/installer/update_installer.h"
#include "runner/updates/probation.h"
#include "runner/updates/updates_folder.h"

namespace {

// The names of the dumps in the crash reports folder.
std::vector<std::string> DumpNames() {
  std::vector<std::string> names;
  const std::wstring folder = AppDataFolderPath(L"Crash Reports");
  if (folder.empty()) return names;
  WIN32_FIND_DATAW found;
  const UniqueFind search(FindFirstFileExW((folder + L"\\VELKO-*.dmp").c_str(),
                                           FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0));
  if (search.get() == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name;
    for (const wchar_t* c = found.cFileName; *c != L'\0'; ++c) {
      // One character is kept for each UTF-16 unit. '?' cannot occur in a Windows file name, so a
      // name with a replaced character equals no real dump name.
      name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    }
    names.push_back(name);
  } while (FindNextFileW(search.get(), &found));
  return names;
}

}  // namespace

bool RollBackInsteadOfStarting(const UpdateConfig& config) {
  if (!config.has_key) return false;
  const std::wstring folder = AppDataFolderPath(L"Updates");
  if (folder.empty()) return false;
  UpdateState state = ReadUpdateStateFile(folder);
  if (!state.probation) return false;
  // An updater or installer at work: this start goes uncounted rather than
  // wait for it.
  const NamedMutexTurn turn(kUpdatesMutexName, 0);
  if (!turn.held()) return false;
  // Read again now that the turn is held: another process may have rewritten the file, or ended
  // the probation, since the first read.
  state = ReadUpdateStateFile(folder);
  const std::optional<UpdateVersion> running =
      ParseUpdateVersion(ExecutableVersion());
  if (!running || !state.probation) return false;
  // The dumps are listed only when the version on probation is the one running; a crash is not
  // held against another version.
  const bool crashed = state.probation->version == *running &&
                       LastStartCrashedEarly(*state.probation, DumpNames());
  switch (OnProbationStart(&state, *running, GetCurrentProcessId(),
                           UnixTimeNow(), crashed)) {
    case ProbationStart::kUnchanged:
      return false;
    case ProbationStart::kRecorded:
      WriteUpdateStateFile(folder, state);
      return false;
    case ProbationStart::kRollBack:
      state.last_check_outcome =
          running->ToString() + " crashed at its start twice in a row";
      // Without an MSI to return to, the outcome is still saved and this start goes on.
      if (state.previous_msi.empty()) {
        state.last_check_outcome += "; no earlier MSI is kept to go back to";
        WriteUpdateStateFile(folder, state);
        return false;
      }
      // The state is saved first because the installer reads it from the file; if saving fails, no
      // rollback is started. The installer waits for this process to end and for the mutex, which
      // is released on return.
      return WriteUpdateStateFile(folder, state) && StartRollback();
  }
  return false;
}
