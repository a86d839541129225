#include "runner/https/winhttp_library.h"

#include "runner/system/system_library.h"

WinHttpLibrary::~WinHttpLibrary() {
  if (module_ != nullptr) FreeLibrary(module_);
}

bool WinHttpLibrary::Load() {
  if (module_ == nullptr) module_ = LoadSystemLibrary(L"winhttp.dll");
  return ResolveFunction(module_, "WinHttpOpen", &WinHttpOpen) &&
         ResolveFunction(module_, "WinHttpCloseHandle", &WinHttpCloseHandle) &&
         ResolveFunction(module_, "WinHttpSetTimeouts", &WinHttpSetTimeouts) &&
         ResolveFunction(module_, "WinHttpSetOption", &WinHttpSetOption) &&
         ResolveFunction(module_, "WinHttpConnect", &WinHttpConnect) &&
         ResolveFunction(module_, "WinHttpOpenRequest", &WinHttpOpenRequest) &&
         ResolveFunction(module_, "WinHttpSendRequest", &WinHttpSendRequest) &&
         ResolveFunction(module_, "WinHttpWriteData", &WinHttpWriteData) &&
         ResolveFunction(module_, "WinHttpReceiveResponse",
                         &WinHttpReceiveResponse) &&
         ResolveFunction(module_, "WinHttpQueryHeaders",
                         &WinHttpQueryHeaders) &&
         ResolveFunction(module_, "WinHttpReadData", &WinHttpReadData);
}
