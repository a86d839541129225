// winhttp.dll, loaded by the roles that talk to servers only
// (system_library.h): VELKO and its writer never load the network stack.
//
//   WinHttpLibrary winhttp;
//   if (!winhttp.Load()) ...;
//   HINTERNET session = winhttp.WinHttpOpen(...);
#pragma once

#include <windows.h>
// WinHTTP's types need <windows.h> first.
#include <winhttp.h>

class WinHttpLibrary {
 public:
  WinHttpLibrary() = default;
  ~WinHttpLibrary();

  WinHttpLibrary(const WinHttpLibrary&) = delete;
  WinHttpLibrary& operator=(const WinHttpLibrary&) = delete;

  // False when the library or one of its functions is missing.
  bool Load();

  decltype(&::WinHttpOpen) WinHttpOpen = nullptr;
  decltype(&::WinHttpCloseHandle) WinHttpCloseHandle = nullptr;
  decltype(&::WinHttpSetTimeouts) WinHttpSetTimeouts = nullptr;
  decltype(&::WinHttpSetOption) WinHttpSetOption = nullptr;
  decltype(&::WinHttpConnect) WinHttpConnect = nullptr;
  decltype(&::WinHttpOpenRequest) WinHttpOpenRequest = nullptr;
  decltype(&::WinHttpSendRequest) WinHttpSendRequest = nullptr;
  decltype(&::WinHttpWriteData) WinHttpWriteData = nullptr;
  decltype(&::WinHttpReceiveResponse) WinHttpReceiveResponse = nullptr;
  decltype(&::WinHttpQueryHeaders) WinHttpQueryHeaders = nullptr;
  decltype(&::WinHttpReadData) WinHttpReadData = nullptr;

 private:
  HMODULE module_ = nullptr;
};
