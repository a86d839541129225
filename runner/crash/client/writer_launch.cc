#include "runner/crash/client/writer_launch.h"

#include <cwchar>

#include "runner/system/environment_block.h"
#include "runner/system/role_handover.h"

bool WriterEnvironment::Prepare() {
  // A variable of the same name (this process may be a writer's child) gives
  // way to ours; no other role is passed on.
  if (!CopyEnvironmentWithoutRoles(&block_)) {
    return false;
  }
  AppendToEnvironment(kCrashWriterVariable, L"", &block_);
  // The name goes where the value's zero is now; one more zero ends the list.
  block_.pop_back();
  value_at_ = block_.size();
  block_.append(kRequestNameLength, L'0');
  block_.push_back(L'\0');
  block_.push_back(L'\0');
  return true;
}

const wchar_t* WriterEnvironment::With(
    const wchar_t (&name)[kRequestNameLength + 1]) {
  if (value_at_ == 0) return nullptr;
  std::wmemcpy(&block_[value_at_], name, kRequestNameLength);
  return block_.c_str();
}

bool LaunchCrashWriter(const wchar_t* environment, DWORD flags,
                       WriterLaunchBuffers* buffers,
                       PROCESS_INFORMATION* info) {
  if (environment == nullptr) return false;
  constexpr DWORD kCapacity =
      sizeof(buffers->executable) / sizeof(buffers->executable[0]);
  const DWORD length =
      GetModuleFileNameW(nullptr, buffers->executable, kCapacity);
  if (length == 0 || length >= kCapacity) return false;
  buffers->command_line[0] = L'"';
  std::wmemcpy(buffers->command_line + 1, buffers->executable, length);
  buffers->command_line[length + 1] = L'"';
  buffers->command_line[length + 2] = L'\0';

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  // No handle is inherited: the writer gets its handles by duplication
  // (request_handover.h).
  const BOOL started = CreateProcessW(
      buffers->executable, buffers->command_line, nullptr, nullptr, FALSE,
      flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
      const_cast<wchar_t*>(environment), nullptr, &startup, info);
  return started != FALSE;
}
