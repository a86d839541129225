#include "runner/system/role_handover.h"

// clang-format off
// <windows.h> comes first: <ntsecapi.h> builds on its types.
#include <windows.h>
#include <ntsecapi.h>
// clang-format on

#include <string>

#include "runner/system/environment_block.h"
#include "runner/system/unique_handle.h"

namespace {

std::wstring RoleName(uint32_t process_id, uint64_t unique) {
  std::wstring name(kRoleNameLength, L'0');
  name.replace(0, kRoleNamePrefixLength, kRoleNamePrefix);
  FormatHandoverDigits(process_id, unique, &name[kRoleNamePrefixLength]);
  return name;
}

}  // namespace

bool StartRole(const wchar_t* variable, DWORD flags) {
  wchar_t executable[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, executable, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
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
  if (!CopyEnvironment({kCrashWriterVariable, kCrashUploaderVariable},
                       &environment)) {
    return false;
  }
  AppendToEnvironment(variable, name.c_str(), &environment);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  const DWORD all_flags = flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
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
  token->magic = RoleToken::kMagic;
  token->size = sizeof(RoleToken);
  token->process_id = info.dwProcessId;
  // The child holds the mapping open, so it outlives this process (the
  // crash writer ends right after it starts the uploader).
  HANDLE given = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), mapping.get(), process.get(),
                       &given, FILE_MAP_READ, FALSE, 0)) {
    TerminateProcess(process.get(), 1);
    return false;
  }
  ResumeThread(thread.get());
  return true;
}

bool TakeRole(const wchar_t* variable) {
  wchar_t name[kRoleNameLength + 2] = {};
  const DWORD length =
      GetEnvironmentVariableW(variable, name, sizeof(name) / sizeof(name[0]));
  if (length == 0) return false;
  SetEnvironmentVariableW(variable, nullptr);
  if (length >= sizeof(name) / sizeof(name[0]) ||
      !IsHandoverName(kRoleNamePrefix, kRoleNamePrefixLength, name, length)) {
    return false;
  }
  const UniqueHandle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, name));
  if (!mapping) return false;
  const UniqueMappedView view(
      MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  MEMORY_BASIC_INFORMATION region = {};
  if (!view ||
      VirtualQuery(view.get(), &region, sizeof(region)) != sizeof(region) ||
      region.State != MEM_COMMIT || region.RegionSize < sizeof(RoleToken)) {
    return false;
  }
  const auto* token = static_cast<const RoleToken*>(view.get());
  return token->magic == RoleToken::kMagic &&
         token->size == sizeof(RoleToken) &&
         token->process_id == GetCurrentProcessId();
}
