#include "runner/crash/writer/dump.h"

#include <cstdint>
#include <vector>

#include "runner/crash/reports/reports_folder.h"
#include "runner/crash/writer/code_view_records.h"
#include "runner/crash/writer/dbghelp_library.h"
#include "runner/crash/writer/stacks.h"
#include "runner/system/unique_handle.h"

namespace {

// Stacks, threads, modules and the exception; never the heap. No handle list:
// it would need a handle of the crashed process that can take any of its
// handles (request.h).
constexpr MINIDUMP_TYPE kDumpType = static_cast<MINIDUMP_TYPE>(
    MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules);

// The walked stacks, or nothing when the crash's context cannot be read.
std::vector<uint8_t> WalkStacks(const DbgHelpLibrary& dbghelp,
                                const CrashDumpTarget& target) {
  EXCEPTION_POINTERS pointers = {};
  CONTEXT context = {};
  SIZE_T read = 0;
  if (!ReadProcessMemory(target.process, target.exception_pointers, &pointers,
                         sizeof(pointers), &read) ||
      read != sizeof(pointers) ||
      !ReadProcessMemory(target.process, pointers.ContextRecord, &context,
                         sizeof(context), &read) ||
      read != sizeof(context)) {
    return {};
  }
  return WalkCrashStacks(dbghelp, target.process, target.process_id,
                         target.thread_id, context);
}

}  // namespace

CrashDumpOutcome WriteCrashDump(const CrashDumpTarget& target) {
  CrashDumpOutcome outcome;
  DbgHelpLibrary dbghelp;
  if (!dbghelp.Load(&outcome.reason)) return outcome;
  const std::wstring folder = EnsureCrashReportsFolder(&outcome.reason);
  if (folder.empty()) return outcome;
  const std::wstring name = CrashDumpName(target.crash_time, target.process_id);
  const std::wstring path = folder + L"\\" + name;
  const std::wstring partial = path + L".partial";

  std::vector<uint8_t> stacks;
  if (!target.in_process) stacks = WalkStacks(dbghelp, target);
  MINIDUMP_USER_STREAM stream = {};
  stream.Type = kCrashStacksStreamType;
  stream.BufferSize = static_cast<ULONG>(stacks.size());
  stream.Buffer = stacks.data();
  MINIDUMP_USER_STREAM_INFORMATION user_streams = {};
  user_streams.UserStreamCount = stacks.empty() ? 0 : 1;
  user_streams.UserStreamArray = stacks.empty() ? nullptr : &stream;

  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = target.thread_id;
  exception.ExceptionPointers = target.exception_pointers;
  exception.ClientPointers = target.in_process ? FALSE : TRUE;

  {
    const UniqueHandle file(
        CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      outcome.reason = L"cannot create " + partial + L" " +
                       DescribeWindowsError(GetLastError());
      return outcome;
    }
    if (!dbghelp.MiniDumpWriteDump(target.process, target.process_id,
                                   file.get(), kDumpType, &exception,
                                   &user_streams, nullptr)) {
      outcome.reason =
          L"MiniDumpWriteDump failed " + DescribeWindowsError(GetLastError());
    } else {
      // Wine's dbghelp writes no module's debug identifier; a symbol store
      // needs it.
      DumpFile bytes(file.get());
      ProcessImages images(target.process);
      AddCodeViewRecords(bytes, images);
    }
  }
  if (!outcome.reason.empty()) {
    DeleteFileW(partial.c_str());
    return outcome;
  }
  if (!MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    outcome.reason = L"cannot rename " + partial + L" " +
                     DescribeWindowsError(GetLastError());
    DeleteFileW(partial.c_str());
    return outcome;
  }
  outcome.written = true;
  outcome.path = path;
  PruneCrashReports(folder, name);
  return outcome;
}
