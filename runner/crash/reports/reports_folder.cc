/*
 * Names new dumps and prunes the folder they go to. PruneCrashReports only lists and deletes; the
 * choice between the two steps is made by ChooseCrashReportsToDelete.
 */
#include "runner/crash/reports/reports_folder.h"

#include <cstdint>
#include <cwchar>
#include <memory>
#include <vector>

#include "runner/crash/reports/pruning.h"
#include "runner/system/app_data_folder.h"
#include "runner/system/unique_handle.h"

namespace {

std::wstring DumpName(const SYSTEMTIME& time, DWORD process_id,
                      const wchar_t* suffix) {
  // A four-digit year, a ten-digit process id and "-hang" make 42 characters, which fits. The
  // zero-padded time makes names sort by time.
  wchar_t name[64];
  std::swprintf(name, sizeof(name) / sizeof(name[0]),
                L"VELKO-%04u%02u%02uT%02u%02u%02uZ-%lu%ls.dmp", time.wYear,
                time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                static_cast<unsigned long>(process_id), suffix);
  return name;
}

}  // namespace

std::wstring EnsureCrashReportsFolder(std::wstring* error) {
  return EnsureAppDataFolder(L"Crash Reports", error);
}

std::wstring CrashDumpName(const SYSTEMTIME& time, DWORD process_id) {
  return DumpName(time, process_id, L"");
}

std::wstring HangDumpName(const SYSTEMTIME& time, DWORD process_id) {
  return DumpName(time, process_id, L"-hang");
}

void PruneCrashReports(const std::wstring& folder,
                       const std::wstring& just_written, size_t keep) {
  WIN32_FIND_DATAW found;
  const UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (find.get() == INVALID_HANDLE_VALUE) return;
  std::vector<CrashReportFile> files;
  // The first entry is already in `found`, so the loop handles it before asking for the next.
  // Folders, "." and ".." among them, are passed on with their flag and skipped by the chooser.
  do {
    files.push_back(
        {found.cFileName,
         (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
             found.ftLastWriteTime.dwLowDateTime,
         (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find.get(), &found));
  // This clock is in UTC ticks like the files' last write times, so the two can be subtracted.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t now_ticks =
      (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  for (const std::wstring& name :
       ChooseCrashReportsToDelete(files, just_written, keep, now_ticks)) {
    // A file that cannot be deleted stays and is considered again at the next pruning.
    DeleteFileW((folder + L"\\" + name).c_str());
  }
}
