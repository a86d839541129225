/*
 * Starts the program as a suspended child and hands it a role through a named file mapping. The
 * starter puts the mapping's name into the child's environment, fills in the token once the
 * child's process id is known, duplicates handles into the child, and only then lets it run. On
 * the other side, the child takes the name out of its environment, opens the mapping and accepts
 * the role only when the token carries its own process id.
 */
#include "runner/system/role_handover.h"

// clang-format off
// <windows.h> comes first: <ntsecapi.h> builds on its types.
#include <windows.h>
#include <ntsecapi.h>
// clang-format on

#include <algorithm>
#include <string>

#include "runner/system/environment_block.h"
#include "runner/system/own_executable.h"
#include "runner/system/unique_handle.h"

namespace {

// The string has its full length from the start, so the prefix and the digits are written in place
// over the zeros.
std::wstring RoleName(uint32_t process_id, uint64_t unique) {
  std::wstring name(kRoleNameLength, L'0');
  name.replace(0, kRoleNamePrefixLength, kRoleNamePrefix);
  FormatHandoverDigits(process_id, unique, &name[kRoleNamePrefixLength]);
  return name;
}

}  // namespace

// A new role's variable must be added to this list, or children would inherit it.
bool CopyEnvironmentWithoutRoles(std::wstring* block) {
  return CopyEnvironment({kCrashWriterVariable, kCrashUploaderVariable,
                          kUpdaterVariable, kUpdateInstallerVariable},
                         block);
}

bool StartRole(const wchar_t* variable, DWORD flags, uint32_t request,
               const wchar_t* executable) {
  const std::wstring own_path = OwnExecutablePath();
  if (own_path.empty()) return false;
  if (executable == nullptr) executable = own_path.c_str();
  // Quoted so that a path with spaces stays one argument, and kept in a string of its own because
  // CreateProcessW may write to the buffer.
  std::wstring command_line = L"\"" + std::wstring(executable) + L"\"";

  uint64_t unique = 0;
  if (!RtlGenRandom(&unique, sizeof(unique))) return false;
  const std::wstring name = RoleName(GetCurrentProcessId(), unique);
  const UniqueHandle mapping(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                         sizeof(RoleToken), name.c_str()));
  // A mapping of that name made by anyone else is never used.
  if (!mapping || GetLastError() == ERROR_ALREADY_EXISTS) return false;
  const UniqueMappedView view(
      MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(RoleToken)));
  if (!view) return false;
  auto* token = static_cast<RoleToken*>(view.get());

  std::wstring environment;
  if (!CopyEnvironmentWithoutRoles(&environment)) {
    return false;
  }
  // Added after the role variables were taken out, so the child gets this one alone.
  AppendToEnvironment(variable, name.c_str(), &environment);
  // Until the child runs, a job ends it with this process: a starter ended
  // in the middle (the writer ends with VELKO) would otherwise leave it
  // suspended for good.
  const UniqueHandle guard(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  // Without a working job the start still goes on, only unguarded.
  const bool guarded =
      guard &&
      SetInformationJobObject(guard.get(), JobObjectExtendedLimitInformation,
                              &limits, sizeof(limits));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // Suspended because the token needs the child's id and handles, which exist only after its
  // creation; running at once, the child could read an unfilled token.
  const DWORD all_flags = flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  // The first try leaves the job this process may be in. A job that forbids this makes the call
  // fail, and the second try then starts the child inside it.
  if (!CreateProcessW(executable, command_line.data(), nullptr, nullptr, FALSE,
                      all_flags | CREATE_BREAKAWAY_FROM_JOB, environment.data(),
                      nullptr, &startup, &info) &&
      !CreateProcessW(executable, command_line.data(), nullptr, nullptr, FALSE,
                      all_flags, environment.data(), nullptr, &startup,
                      &info)) {
    return false;
  }
  const UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);
  const bool in_guard =
      guarded && AssignProcessToJobObject(guard.get(), process.get());
  token->magic = RoleToken::kMagic;
  token->size = sizeof(RoleToken);
  token->process_id = info.dwProcessId;
  token->request = request;
  // The + 1 copies the null as well. OwnExecutablePath gives at most 259 characters, so 260 fit
  // the array exactly. This is the starter's path even when `executable` names a copy.
  std::copy(own_path.c_str(), own_path.c_str() + own_path.size() + 1,
            token->starter_path);
  // The child holds the mapping open, so it outlives this process (the
  // crash writer ends right after it starts the uploader).
  HANDLE given = nullptr;
  HANDLE starter = nullptr;
  // Both new handles belong to the child's handle table. The mapping's handle value is not passed
  // on, since being open there is all it is for; the starter's goes into the token.
  if (!DuplicateHandle(GetCurrentProcess(), mapping.get(), process.get(),
                       &given, FILE_MAP_READ, FALSE, 0) ||
      !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), process.get(),
                       &starter, SYNCHRONIZE, FALSE, 0)) {
    // The child is still suspended and may be outside the guard, so it has to be ended here.
    TerminateProcess(process.get(), 1);
    return false;
  }
  // Must be written before the thread resumes, since the child may read the token at once.
  token->starter = reinterpret_cast<uintptr_t>(starter);
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    TerminateProcess(process.get(), 1);
    return false;
  }
  // Running: from now on the role outlives this process. (Ended right before
  // this, the starter takes the role's run with it, which is no worse than
  // never starting it.)
  if (in_guard) {
    // Dropping the kill limit has to come before `guard` closes at the return, which would
    // otherwise end the child just started.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(guard.get(), JobObjectExtendedLimitInformation,
                            &limits, sizeof(limits));
  }
  return true;
}

bool TakeRole(const wchar_t* variable, TakenRole* taken) {
  wchar_t name[kRoleNameLength + 2] = {};
  const DWORD length =
      GetEnvironmentVariableW(variable, name, sizeof(name) / sizeof(name[0]));
  if (length == 0) return false;
  SetEnvironmentVariableW(variable, nullptr);
  // For a value that does not fit, GetEnvironmentVariableW returns the size it needs, which is at
  // least the buffer's, and leaves no usable name.
  if (length >= sizeof(name) / sizeof(name[0]) ||
      !IsHandoverName(kRoleNamePrefix, kRoleNamePrefixLength, name, length)) {
    return false;
  }
  const UniqueHandle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, name));
  if (!mapping) return false;
  const UniqueMappedView view(
      MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  // The view covers the whole mapping, whatever its size, so the size is checked before the token
  // is read: reading past a smaller region would fault.
  MEMORY_BASIC_INFORMATION region = {};
  if (!view ||
      VirtualQuery(view.get(), &region, sizeof(region)) != sizeof(region) ||
      region.State != MEM_COMMIT || region.RegionSize < sizeof(RoleToken)) {
    return false;
  }
  const auto* token = static_cast<const RoleToken*>(view.get());
  // A process that merely got hold of the name has another id and is turned down here.
  if (token->magic != RoleToken::kMagic || token->size != sizeof(RoleToken) ||
      token->process_id != GetCurrentProcessId()) {
    return false;
  }
  const auto starter =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(token->starter));
  // A caller that passes no `taken` cannot own the starter's handle, so it is closed here.
  if (taken == nullptr) {
    if (starter != nullptr) CloseHandle(starter);
    return true;
  }
  taken->request = token->request;
  taken->starter = starter;
  std::copy(token->starter_path, token->starter_path + MAX_PATH,
            taken->starter_path);
  // Ends the path even if the mapping held no null.
  taken->starter_path[MAX_PATH - 1] = L'\0';
  return true;
}
