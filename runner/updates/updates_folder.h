// The updater's folder, %LOCALAPPDATA%\VELKO\Updates: the state file
// "updates.state" (update_state.h), the MSI being downloaded
// ("VELKO-<version>-x64.msi.partial"), the verified MSIs (the one waiting to
// be installed, the installed one and the previous one, kept for a rollback),
// and the copy of VELKO.exe that installs them ("installer\").
//
// One role at a time works in it: each holds kUpdatesMutexName.
#pragma once

#include <windows.h>

#include <string>

#include "runner/updates/update_state.h"

inline constexpr wchar_t kUpdatesMutexName[] = L"Local\\VELKO-updates";

// The folder, created when missing; empty with `error` when it cannot be.
std::wstring EnsureUpdatesFolder(std::wstring* error);

// The state file's records; an empty state when there is none.
UpdateState ReadUpdateStateFile(const std::wstring& folder);
// Replaces the state file whole; false when it could not be written.
bool WriteUpdateStateFile(const std::wstring& folder, const UpdateState& state);

// `name` (ASCII, IsMsiFileName or PartialName) in the folder.
std::wstring UpdatesFile(const std::wstring& folder, const std::string& name);
