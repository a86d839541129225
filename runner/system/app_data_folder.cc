/*
 * Builds paths below the user's local application data folder and, on request, creates them. Both
 * public path functions start from the same lookup, so they agree on the location; only the
 * ensuring one touches the disk. Failure is an empty string, and the reason is worded by
 * DescribeWindowsError, which the other functions share.
 */
#include "runner/system/app_data_folder.h"

// The shell headers need <windows.h> first.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cwchar>
#include <memory>

namespace {

struct TaskMemFree {
  void operator()(wchar_t* memory) const { CoTaskMemFree(memory); }
};

// Creates `path` unless it is a folder already.
bool EnsureFolder(const std::wstring& path, std::wstring* error) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  // Saved at once, because GetFileAttributesW below can overwrite the last error.
  const DWORD code = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // CreateDirectoryW also fails when the folder exists, so the attributes decide: a folder is
  // success, a file of that name is an error.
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

// %LOCALAPPDATA%\VELKO; empty with `error` when it is not known.
std::wstring VelkoFolderPath(std::wstring* error) {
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
  return std::wstring(local_app_data.get()) + L"\\VELKO";
}

}  // namespace

std::wstring AppDataFolderPath(const wchar_t* name) {
  // Filled by the lookup but dropped; callers here see only the empty path.
  std::wstring error;
  const std::wstring velko = VelkoFolderPath(&error);
  return velko.empty() ? velko : velko + L"\\" + name;
}

std::wstring EnsureAppDataFolder(const wchar_t* name, std::wstring* error) {
  const std::wstring velko = VelkoFolderPath(error);
  if (velko.empty()) return velko;
  const std::wstring folder = velko + L"\\" + name;
  // Parent first, since CreateDirectoryW makes one level only; the short circuit keeps the
  // parent's error from being overwritten.
  if (!EnsureFolder(velko, error) || !EnsureFolder(folder, error)) {
    return std::wstring();
  }
  return folder;
}

std::wstring DescribeWindowsError(DWORD code) {
  wchar_t text[256] = {};
  // Inserts are ignored because no arguments are passed to fill placeholders such as %1.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, text, sizeof(text) / sizeof(text[0]), nullptr);
  // If no text is found the length is 0, and the result is just the number, as in "(Windows error
  // 5)".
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
