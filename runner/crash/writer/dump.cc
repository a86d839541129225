#include "runner/crash/writer/dump.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "runner/crash/reports/reports_folder.h"
#include "runner/crash/writer/code_view_records.h"
#include "runner/crash/writer/dbghelp_library.h"
#include "runner/crash/writer/hang_marks.h"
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

// A thread of another process, stopped for as long as this lives.
class StoppedThread {
 public:
  explicit StoppedThread(DWORD thread_id)
      : thread_(OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                               THREAD_QUERY_INFORMATION,
                           FALSE, thread_id)) {
    stopped_ =
        thread_ && SuspendThread(thread_.get()) != static_cast<DWORD>(-1);
  }
  ~StoppedThread() {
    if (stopped_) ResumeThread(thread_.get());
  }
  StoppedThread(const StoppedThread&) = delete;
  StoppedThread& operator=(const StoppedThread&) = delete;

  // False when the thread could not be opened or stopped (it ended).
  bool Context(CONTEXT* context) const {
    context->ContextFlags = CONTEXT_FULL;
    return stopped_ && GetThreadContext(thread_.get(), context) != FALSE;
  }

 private:
  UniqueHandle thread_;
  bool stopped_ = false;
};

// The exception of a hang dump, made here: VELKO raised none.
struct HangException {
  CONTEXT context = {};
  EXCEPTION_RECORD record = {};
  EXCEPTION_POINTERS pointers = {};

  void Fill(const CrashDumpTarget& target) {
    record.ExceptionCode = kHangExceptionCode;
    record.ExceptionAddress =
        reinterpret_cast<void*>(static_cast<uintptr_t>(context.Rip));
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = target.hang_milliseconds;
    record.ExceptionInformation[1] = target.hang_threshold;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &context;
  }
};

}  // namespace

CrashDumpOutcome WriteCrashDump(const CrashDumpTarget& target) {
  CrashDumpOutcome outcome;
  DbgHelpLibrary dbghelp;
  if (!dbghelp.Load(&outcome.reason)) return outcome;
  const std::wstring folder = EnsureCrashReportsFolder(&outcome.reason);
  if (folder.empty()) return outcome;
  const std::wstring name =
      target.hang ? HangDumpName(target.crash_time, target.process_id)
                  : CrashDumpName(target.crash_time, target.process_id);
  const std::wstring path = folder + L"\\" + name;
  const std::wstring partial = path + L".partial";

  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = target.thread_id;
  exception.ExceptionPointers = target.exception_pointers;
  exception.ClientPointers = target.in_process ? FALSE : TRUE;

  std::vector<uint8_t> stacks;
  std::vector<uint8_t> hang_stream;
  // The UI thread of a hang stays where it stands until the dump is written,
  // so its stack in the dump is the one walked.
  std::optional<StoppedThread> ui_thread;
  HangException hang;
  if (target.hang) {
    ui_thread.emplace(target.thread_id);
    if (!ui_thread->Context(&hang.context)) {
      outcome.reason =
          L"cannot stop the UI thread " + DescribeWindowsError(GetLastError());
      return outcome;
    }
    hang.Fill(target);
    exception.ExceptionPointers = &hang.pointers;
    exception.ClientPointers = FALSE;  // this process's own record
    stacks = WalkCrashStacks(dbghelp, target.process, target.process_id,
                             target.thread_id, hang.context);
    hang_stream = HangStream(target.thread_id, target.hang_milliseconds,
                             target.hang_threshold);
  } else if (!target.in_process) {
    stacks = WalkStacks(dbghelp, target);
  }
  MINIDUMP_USER_STREAM streams[2] = {};
  ULONG stream_count = 0;
  for (const auto& [type, bytes] :
       {std::make_pair(kCrashStacksStreamType, &stacks),
        std::make_pair(kHangStreamType, &hang_stream)}) {
    if (bytes->empty()) continue;
    streams[stream_count].Type = type;
    streams[stream_count].BufferSize = static_cast<ULONG>(bytes->size());
    streams[stream_count].Buffer = bytes->data();
    ++stream_count;
  }
  MINIDUMP_USER_STREAM_INFORMATION user_streams = {};
  user_streams.UserStreamCount = stream_count;
  user_streams.UserStreamArray = stream_count == 0 ? nullptr : streams;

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
  ui_thread.reset();  // a hung VELKO goes on now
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
