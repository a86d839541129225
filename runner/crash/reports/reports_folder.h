// Where crash dumps go: %LOCALAPPDATA%\VELKO\Crash Reports\, one file per
// crash named after the time of the crash (UTC) and the crashed process:
//
//   VELKO-20261216T163640Z-4242.dmp
//
// and, for a hang dump (VELKO not responding, dumped while it ran on), the
// time of the dump and "-hang":
//
//   VELKO-20261216T163640Z-4242-hang.dmp
//
// Only the newest kKeptCrashReports dumps stay, the new one always among them;
// a new dump prunes the rest, and partial dumps left over (pruning.h).
//
//   std::wstring error;
//   std::wstring folder = EnsureCrashReportsFolder(&error);
//   if (folder.empty()) ...;  // error says why
//   std::wstring path = folder + L"\\" + CrashDumpName(time, pid);
//   ...
//   PruneCrashReports(folder, name);
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

// DescribeWindowsError, for the folder's users.
#include "runner/system/app_data_folder.h"

inline constexpr size_t kKeptCrashReports = 10;

// Finds the folder and creates what is missing of it. Empty, with the reason
// in `error`, when the folder is not known or cannot be created.
std::wstring EnsureCrashReportsFolder(std::wstring* error);

// The file name of the dump of process `process_id` that crashed at `time`
// (UTC).
std::wstring CrashDumpName(const SYSTEMTIME& time, DWORD process_id);
// The file name of a hang dump of process `process_id` written at `time`.
std::wstring HangDumpName(const SYSTEMTIME& time, DWORD process_id);

// Deletes in `folder` all dumps but `just_written` (a file name) and the
// `keep` - 1 newest others, and stale partial dumps (see pruning.h).
void PruneCrashReports(const std::wstring& folder,
                       const std::wstring& just_written,
                       size_t keep = kKeptCrashReports);
