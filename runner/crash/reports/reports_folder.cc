#include "runner/crash/reports/reports_folder.h"

// The shell headers need <windows.h> first.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdint>
#include <cwchar>
#include <memory>
#include <vector>

#include "runner/crash/reports/pruning.h"
#include "runner/system/unique_handle.h"

namespace {

struct TaskMemFree {
  void operator()(wchar_t* memory) const { CoTaskMemFree(memory); }
};

// Creates `path` unless it is a folder already.
bool EnsureFolder(const std::wstring& path, std::wstring* error) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return true;
  }
  *error = L"cannot create the folder " + path + L" " +
           (attributes != INVALID_FILE_ATTRIBUTES
                ? std::wstring(L"(a file of that name is in the way)")
                : DescribeWindowsError(code));
  return false;
}

std::wstring DumpName(const SYSTEMTIME& time, DWORD process_id,
                      const wchar_t* suffix) {
  wchar_t name[64];
  std::swprintf(name, sizeof(name) / sizeof(name[0]),
                L"VELKO-%04u%02u%02uT%02u%02u%02uZ-%lu%ls.dmp", time.wYear,
                time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                static_cast<unsigned long>(process_id), suffix);
  return name;
}

}  // namespace

std::wstring EnsureCrashReportsFolder(std::wstring* error) {
  wchar_t* raw = nullptr;
  const HRESULT result =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  // The buffer is released on both outcomes, so it is owned at once.
  const std::unique_ptr<wchar_t, TaskMemFree> local_app_data(raw);
  if (FAILED(result) || !local_app_data) {
    *error = L"the local application data folder is not known " +
             DescribeWindowsError(static_cast<DWORD>(result));
    return std::wstring();
  }
  const std::wstring velko = std::wstring(local_app_data.get()) + L"\\VELKO";
  const std::wstring reports = velko + L"\\Crash Reports";
  if (!EnsureFolder(velko, error) || !EnsureFolder(reports, error)) {
    return std::wstring();
  }
  return reports;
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
  do {
    files.push_back(
        {found.cFileName,
         (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
             found.ftLastWriteTime.dwLowDateTime,
         (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find.get(), &found));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t now_ticks =
      (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  for (const std::wstring& name :
       ChooseCrashReportsToDelete(files, just_written, keep, now_ticks)) {
    DeleteFileW((folder + L"\\" + name).c_str());
  }
}

std::wstring DescribeWindowsError(DWORD code) {
  wchar_t text[256] = {};
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, text, sizeof(text) / sizeof(text[0]), nullptr);
  std::wstring message(text, length);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' ||
          message.back() == L' ')) {
    message.pop_back();
  }
  wchar_t number[32];
  std::swprintf(number, sizeof(number) / sizeof(number[0]), L"%lu",
                static_cast<unsigned long>(code));
  return L"(Windows error " + std::wstring(number) +
         (message.empty() ? L"" : L": " + message) + L")";
}
