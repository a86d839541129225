// VELKO's folders in the user's local application data, which stay when
// VELKO is uninstalled or updated:
//
//   %LOCALAPPDATA%\VELKO\Crash Reports
//   %LOCALAPPDATA%\VELKO\Updates
//
//   std::wstring error;
//   std::wstring folder = EnsureAppDataFolder(L"Updates", &error);
//   if (folder.empty()) ...;  // error says why
#pragma once

#include <windows.h>

#include <string>

// Finds %LOCALAPPDATA%\VELKO\`name` and creates what is missing of it. Empty,
// with the reason in `error`, when it is not known or cannot be created.
std::wstring EnsureAppDataFolder(const wchar_t* name, std::wstring* error);

// The same path, without creating anything; empty when it is not known.
std::wstring AppDataFolderPath(const wchar_t* name);

// "(Windows error 5: Access is denied.)" for a GetLastError() code.
std::wstring DescribeWindowsError(DWORD code);
