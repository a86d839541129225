// VELKO.exe started again in a background role (the crash uploader, and every
// later role of its kind), handed over so that only a VELKO that means it
// can give a process the role. The role's environment variable names a
// mapping that the starting VELKO made and that names the started process;
// a variable that a user, a launcher or a persistent `setx` left in the
// environment names no such mapping, and VELKO then starts as usual.
//
//   // in the VELKO that starts the role: returns at once
//   StartRole(kCrashUploaderVariable, BELOW_NORMAL_PRIORITY_CLASS);
//
//   // at the entry point, before anything else
//   if (TakeRole(kCrashUploaderVariable)) return RunUploader();
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runner/system/handover_name.h"

// The variables that start VELKO.exe in another role. A child never inherits
// one: each role is given to one process only.
inline constexpr wchar_t kCrashWriterVariable[] = L"VELKO_CRASH_WRITER";
inline constexpr wchar_t kCrashUploaderVariable[] = L"VELKO_CRASH_UPLOADER";
inline constexpr wchar_t kUpdaterVariable[] = L"VELKO_UPDATER";
inline constexpr wchar_t kUpdateInstallerVariable[] = L"VELKO_UPDATE_INSTALLER";

// "Local\VELKO-role-" then the starting process's id and a random number
// (handover_name.h).
inline constexpr wchar_t kRoleNamePrefix[] = L"Local\\VELKO-role-";
inline constexpr size_t kRoleNamePrefixLength =
    sizeof(kRoleNamePrefix) / sizeof(wchar_t) - 1;
inline constexpr size_t kRoleNameLength =
    kRoleNamePrefixLength + kHandoverNameDigits;

// What the mapping holds.
struct RoleToken {
  static constexpr uint32_t kMagic = 0x454C4F52;  // "ROLE"
  uint32_t magic;
  uint32_t size;        // sizeof(RoleToken)
  uint32_t process_id;  // the process given the role
  uint32_t request;     // what the starter asks of the role (the role's own)
  // A handle to the starter (SYNCHRONIZE only) in the process given the
  // role, for a role that waits until its starter ended.
  uint64_t starter;
  // The starter's executable (a role may run from a copy elsewhere).
  wchar_t starter_path[MAX_PATH];
};

// What a role learns from the VELKO that started it.
struct TakenRole {
  uint32_t request = 0;
  HANDLE starter = nullptr;  // owned by the role; null when it has none
  wchar_t starter_path[MAX_PATH] = {};
};

// This process's environment without any role's variable, as a block for
// CreateProcessW (environment_block.h); false when it could not be read.
bool CopyEnvironmentWithoutRoles(std::wstring* block);

// Starts this executable again (or `executable`, a copy of it) with the role
// `variable` (out of VELKO's job when the job allows it), inheriting no
// handle and no other role's variable, with `flags` added to
// CreateProcessW's and `request` handed over. False when it could not be
// started.
bool StartRole(const wchar_t* variable, DWORD flags, uint32_t request = 0,
               const wchar_t* executable = nullptr);

// True when a VELKO handed this process the role `variable`; `taken` (may be
// null) then holds what it handed over. The variable is removed either way,
// so no child inherits it.
bool TakeRole(const wchar_t* variable, TakenRole* taken = nullptr);
