#include "runner/crash/client/handler.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <new>
#include <string>

#include "firebase/platform/no_destructor.h"
#include "runner/crash/client/report_line.h"
#include "runner/crash/client/standby_writer.h"
#include "runner/crash/client/writer_launch.h"
#include "runner/crash/handover/request.h"
#include "runner/crash/handover/request_handover.h"
#include "runner/crash/writer/dump.h"
#include "runner/system/unique_handle.h"

// At a crash the process's heap may be locked or damaged, and the crashed
// thread may hold the loader lock. Once the reporter stands by (after the
// first frame), a crash takes neither: the crashed thread wakes the reporting
// thread, parked since then, which hands the crash to the standby writer
// through memory and kernel objects made beforehand, and prints the line
// from static buffers. Only when the reporter or its writer is not there
// (before the reporter stands by, or after the writer was killed) does the
// handler fall back to what needs the heap and the loader: a thread made at
// the crash, a writer started at the crash (CreateProcessW), and last the
// dump written in the crashed process itself.

namespace {

// How long the crashed thread waits for the whole report before it ends the
// process without one.
constexpr DWORD kReportWaitMilliseconds = 90000;
// The reporting thread's stack; the crashed thread's may be used up.
constexpr SIZE_T kReporterStackSize = SIZE_T{512} * 1024;
// Stack kept back on the main thread for the handler after an overflow.
constexpr ULONG kStackGuarantee = 64 * 1024;

// How long the crashed thread waits for the reporting thread once that one
// has started the line.
constexpr DWORD kLineWaitMilliseconds = 5000;

// The thread that handles the crash, and the reporting thread that reports
// it; a crash on either of them is a crash inside the handler.
std::atomic<DWORD> g_handling_thread{0};
std::atomic<DWORD> g_reporting_thread{0};
std::atomic<DWORD> g_exit_code{0};

// Made when the handler is installed: the crash wakes the standby reporting
// thread with the first; the second tells the crashed thread that the report
// is done (whichever thread reported: a thread's own end would need the
// loader lock).
HANDLE g_crash_event = nullptr;
HANDLE g_report_done = nullptr;
// The standby reporting thread, once it and its writer wait for a crash, and
// a handle of it: the process's end ends it wherever it waits.
std::atomic<DWORD> g_standby_thread{0};
HANDLE g_standby_handle = nullptr;
// Its writer once it stands by, for hang dumps; it lives as long as the
// process (on that thread's stack, which never returns).
std::atomic<StandbyWriter*> g_standby_writer{nullptr};
// How long after StartCrashReporter() the standby thread starts its writer.
DWORD g_standby_delay = 0;
// The environment of a writer started at the crash, prepared beforehand.
// Never destroyed: a crash during the process's end, after the static
// destructors ran, still uses it.
firebase::NoDestructor<WriterEnvironment> g_writer_environment;
// True once the loader ends the process (DLL detach, static destructors of
// libraries): the process's other threads are gone by then.
using ShutdownInProgressFunction = BOOLEAN(WINAPI*)();
ShutdownInProgressFunction g_shutdown_in_progress = nullptr;
// Set before the standby thread starts.
CrashReporterReadyCallback g_on_ready = nullptr;
// Set by the standby thread once it waits for a crash (or gave up starting).
HANDLE g_standby_ready = nullptr;
// Set when the process ends before the standby thread began to start its
// writer.
HANDLE g_standby_cancel = nullptr;
// How long the process's end waits for the standby thread to finish starting.
constexpr DWORD kStandbyWaitMilliseconds = 10000;

// The crash being reported, set before the reporting thread starts.
EXCEPTION_POINTERS* g_pointers = nullptr;
DWORD g_thread_id = 0;
SYSTEMTIME g_crash_time = {};
const char* g_what = nullptr;

// The exception of a crash that raised none (abort(), std::terminate(), an
// invalid parameter), so the dump and the stack start where it happened.
alignas(16) CONTEXT g_fatal_context;
EXCEPTION_RECORD g_fatal_record;
EXCEPTION_POINTERS g_fatal_pointers;

// The outcome of the report.
bool g_written = false;
wchar_t g_dump_path[1024];
wchar_t g_reason[1024];

// The one line, written by one thread only: the first to claim it.
ReportLine g_line;
std::atomic<DWORD> g_line_owner{0};

// True when the calling thread may write the line.
bool ClaimLine() {
  DWORD expected = 0;
  return g_line_owner.compare_exchange_strong(expected, GetCurrentThreadId());
}

const char* DescribeException(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer divide by zero";
    case EXCEPTION_INT_OVERFLOW:
      return "integer overflow";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_BREAKPOINT:
      return "breakpoint";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "misaligned data";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "array bounds exceeded";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return "floating-point divide by zero";
    case EXCEPTION_FLT_INVALID_OPERATION:
      return "invalid floating-point operation";
    case 0xC0000374:
      return "heap corruption";
    case 0xC0000409:
      return "stack buffer overrun";
    case kInvalidCrtParameterCode:
      return "invalid C runtime parameter";
    case kFatalAppExitCode:
      return "abort()";
    default:
      return "unhandled exception";
  }
}

void TakeAnswer(const CrashRequest& request) {
  g_written = request.written != 0;
  std::wmemcpy(g_dump_path, request.dump_path,
               sizeof(request.dump_path) / sizeof(wchar_t));
  g_dump_path[sizeof(request.dump_path) / sizeof(wchar_t) - 1] = L'\0';
  std::wmemcpy(g_reason, request.reason,
               sizeof(request.reason) / sizeof(wchar_t));
  g_reason[sizeof(request.reason) / sizeof(wchar_t) - 1] = L'\0';
}

// Hands the crash to the writer that stands by; kUnavailable without one.
WriterResult WriteDumpWithStandbyWriter(StandbyWriter* standby) {
  if (standby == nullptr) return WriterResult::kUnavailable;
  CrashRequest* answer = nullptr;
  const WriterResult result =
      standby->Request(g_thread_id, g_pointers, g_crash_time, &answer);
  if (result == WriterResult::kAnswered) TakeAnswer(*answer);
  return result;
}

// Starts VELKO.exe as the crash writer now and waits for it. Needs the heap
// (CreateProcessW) but changes nothing of this process's own state: the
// writer's environment was prepared when the handler was installed.
WriterResult WriteDumpWithNewWriter() {
  static wchar_t name[kRequestNameLength + 1];
  const UniqueHandle mapping = CreateRequestMapping(name);
  if (!mapping) return WriterResult::kUnavailable;
  const UniqueMappedView view(MapViewOfFile(mapping.get(),
                                            FILE_MAP_READ | FILE_MAP_WRITE, 0,
                                            0, sizeof(CrashRequest)));
  if (!view) return WriterResult::kUnavailable;

  // In the mapping's own memory: no heap.
  auto* request = new (view.get()) CrashRequest();
  request->magic = CrashRequest::kMagic;
  request->size = sizeof(CrashRequest);
  request->process_id = GetCurrentProcessId();
  request->thread_id = g_thread_id;
  request->exception_pointers = reinterpret_cast<uintptr_t>(g_pointers);
  request->crash_time = g_crash_time;

  static WriterLaunchBuffers buffers;
  PROCESS_INFORMATION info = {};
  if (!LaunchCrashWriter(g_writer_environment->With(name), 0, &buffers,
                         &info)) {
    return WriterResult::kUnavailable;
  }
  const UniqueHandle writer(info.hProcess);
  const UniqueHandle writer_thread(info.hThread);
  if (!HandOverRequest(writer.get(), info.dwProcessId, nullptr, nullptr,
                       request) ||
      ResumeThread(writer_thread.get()) == static_cast<DWORD>(-1)) {
    TerminateProcess(writer.get(), 1);
    return WriterResult::kUnavailable;
  }
  const WriterResult result = AwaitCrashWriter(writer.get(), *request);
  if (result == WriterResult::kAnswered) TakeAnswer(*request);
  return result;
}

// The fallback: the crashed process writes its own dump.
void WriteDumpInProcess() {
  CrashDumpTarget target;
  target.process = GetCurrentProcess();
  target.process_id = GetCurrentProcessId();
  target.thread_id = g_thread_id;
  target.exception_pointers = g_pointers;
  target.crash_time = g_crash_time;
  target.in_process = true;
  const CrashDumpOutcome outcome = WriteCrashDump(target);
  g_written = outcome.written;
  const std::wstring& text = outcome.written ? outcome.path : outcome.reason;
  wchar_t* out = outcome.written ? g_dump_path : g_reason;
  const size_t capacity = 1023;
  const size_t length = text.size() < capacity ? text.size() : capacity;
  std::wmemcpy(out, text.data(), length);
  out[length] = L'\0';
}

void StartLine() {
  const DWORD code = g_pointers->ExceptionRecord->ExceptionCode;
  g_line.Add("VELKO crashed: ");
  g_line.Add(g_what != nullptr ? g_what : DescribeException(code));
  g_line.Add(" (exception ");
  g_line.AddHex(code);
  g_line.Add(").");
}

// Writes the dump and prints the line: with the standby writer when there is
// one, else with a writer started now, else in this process.
void ReportCrash(StandbyWriter* standby) {
  g_reporting_thread.store(GetCurrentThreadId());
  WriterResult result = WriteDumpWithStandbyWriter(standby);
  if (result == WriterResult::kUnavailable) result = WriteDumpWithNewWriter();
  switch (result) {
    case WriterResult::kAnswered:
      break;
    case WriterResult::kUnavailable:
      WriteDumpInProcess();
      break;
    case WriterResult::kTimedOut:
      // What held the writer up (the crashed process's state) would hold up
      // an in-process dump as well.
      std::wcscpy(g_reason, L"the crash writer did not finish within 60 s");
      break;
  }
  if (!ClaimLine()) return;  // the crashed thread gave up waiting
  StartLine();
  if (g_written) {
    g_line.Add(" Crash report: ");
    g_line.AddWide(g_dump_path);
  } else {
    g_line.Add(" No crash report: ");
    g_line.AddWide(g_reason);
    g_line.Add(".");
  }
  g_line.Print();
}

// A reporting thread made at the crash.
DWORD WINAPI ReportingThread(void* /*unused*/) {
  ReportCrash(nullptr);
  SetEvent(g_report_done);
  return 0;
}

// The standby reporting thread: waits a moment, starts the writer, then waits
// for a crash.
DWORD WINAPI StandbyReportingThread(void* /*unused*/) {
  if (WaitForSingleObject(g_standby_cancel, g_standby_delay) != WAIT_TIMEOUT) {
    SetEvent(g_standby_ready);
    return 0;  // the process is ending
  }
  StandbyWriter writer;
  const bool writer_started = writer.Start();
  g_standby_thread.store(GetCurrentThreadId());
  if (writer_started) g_standby_writer.store(&writer);
  if (g_on_ready != nullptr) g_on_ready(writer_started);
  SetEvent(g_standby_ready);
  WaitForSingleObject(g_crash_event, INFINITE);
  ReportCrash(writer_started ? &writer : nullptr);
  SetEvent(g_report_done);
  // Never returns: the end of a thread takes the loader lock, which the
  // crashed thread may hold; the process ends in a moment anyway.
  for (;;) Sleep(INFINITE);
}

// True once the process is ending: its other threads are gone, and a thread
// made now would never run.
bool ProcessIsEnding() {
  return g_shutdown_in_progress != nullptr && g_shutdown_in_progress() != 0;
}

// True when the standby reporting thread can take the crash: it stands by, it
// is not the crashed thread, and it is still there (the process's end ends
// it wherever it waits).
bool StandbyCanReport() {
  const DWORD standby = g_standby_thread.load();
  return standby != 0 && standby != g_thread_id && !ProcessIsEnding() &&
         WaitForSingleObject(g_standby_handle, 0) == WAIT_TIMEOUT;
}

// Lets the first crash through; a crash inside the handler ends the process
// at once, and a crash on another thread waits for the first to end it.
void EnterHandler(DWORD code) {
  const DWORD self = GetCurrentThreadId();
  DWORD first = 0;
  if (g_handling_thread.compare_exchange_strong(first, self)) {
    g_exit_code.store(code);
    return;
  }
  if (first == self || self == g_reporting_thread.load()) {
    const DWORD exit_code = g_exit_code.load();
    TerminateProcess(GetCurrentProcess(), exit_code != 0 ? exit_code : code);
  }
  for (;;) Sleep(INFINITE);
}

[[noreturn]] void ReportAndEnd(EXCEPTION_POINTERS* pointers, const char* what) {
  g_pointers = pointers;
  g_what = what;
  g_thread_id = GetCurrentThreadId();
  GetSystemTime(&g_crash_time);
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  bool reporting = false;
  if (StandbyCanReport()) {
    // The standby thread takes it: nothing here needs the heap or the loader.
    reporting = SetEvent(g_crash_event) != FALSE;
  }
  if (!reporting && g_report_done != nullptr && !ProcessIsEnding()) {
    const UniqueHandle reporter(
        CreateThread(nullptr, kReporterStackSize, ReportingThread, nullptr,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    reporting = static_cast<bool>(reporter);
  }
  if (!reporting) {
    ReportCrash(nullptr);
  } else if (WaitForSingleObject(g_report_done, kReportWaitMilliseconds) !=
             WAIT_OBJECT_0) {
    if (ClaimLine()) {
      StartLine();
      g_line.Add(" No crash report: the crash handler did not finish in time.");
      g_line.Print();
    } else {
      // The reporting thread is printing its line.
      WaitForSingleObject(g_report_done, kLineWaitMilliseconds);
    }
  }
  TerminateProcess(GetCurrentProcess(), code);
  for (;;) Sleep(INFINITE);  // TerminateProcess of oneself does not return
}

// A crash that raised no exception gets one made up here, with the context of
// the handler's caller.
[[noreturn]] __attribute__((noinline)) void ReportFatal(DWORD code,
                                                        const char* what) {
  EnterHandler(code);
  RtlCaptureContext(&g_fatal_context);
  g_fatal_record.ExceptionCode = code;
  g_fatal_record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  g_fatal_record.ExceptionAddress =
      reinterpret_cast<void*>(static_cast<uintptr_t>(g_fatal_context.Rip));
  g_fatal_pointers.ExceptionRecord = &g_fatal_record;
  g_fatal_pointers.ContextRecord = &g_fatal_context;
  ReportAndEnd(&g_fatal_pointers, what);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  EnterHandler(pointers->ExceptionRecord->ExceptionCode);
  ReportAndEnd(pointers, nullptr);
}

// Never returns: the process ends here, so what a signal handler may call
// matters no more than in the exception filter.
void OnAbortSignal(int /*signal*/) {
  ReportFatal(kFatalAppExitCode, "abort()");  // NOLINT(bugprone-signal-handler)
}

[[noreturn]] void OnTerminate() {
  ReportFatal(kFatalAppExitCode, "std::terminate()");
}

void OnInvalidParameter(const wchar_t* /*expression*/,
                        const wchar_t* /*function*/, const wchar_t* /*file*/,
                        unsigned int /*line*/, uintptr_t /*reserved*/) {
  ReportFatal(kInvalidCrtParameterCode, "invalid C runtime parameter");
}

bool TurnedOff() {
  wchar_t value[4] = {};
  const DWORD length = GetEnvironmentVariableW(
      L"VELKO_CRASH_REPORTS", value, sizeof(value) / sizeof(value[0]));
  return length == 1 && value[0] == L'0';
}

}  // namespace

void InstallCrashHandler() {
  if (TurnedOff()) return;
  g_crash_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_report_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_writer_environment->Prepare();
  if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    g_shutdown_in_progress =
        reinterpret_cast<ShutdownInProgressFunction>(reinterpret_cast<void*>(
            GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
  }
  SetUnhandledExceptionFilter(OnUnhandledException);
  // abort() then writes its note to standard error instead of showing a
  // message box, which would hold the process until someone clicks it away.
  _set_error_mode(_OUT_TO_STDERR);
  std::signal(SIGABRT, OnAbortSignal);
  std::set_terminate(OnTerminate);
  _set_invalid_parameter_handler(OnInvalidParameter);
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
}

bool CrashHandlerInstalled() { return g_crash_event != nullptr; }

void StartCrashReporter(CrashReporterReadyCallback on_ready,
                        unsigned long delay_milliseconds) {
  if (g_crash_event == nullptr || g_report_done == nullptr) return;
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  g_on_ready = on_ready;
  g_standby_delay = delay_milliseconds;
  g_standby_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_standby_cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_standby_ready == nullptr || g_standby_cancel == nullptr) return;
  // Kept open for the life of the process: a crash asks it whether the
  // thread is still there.
  g_standby_handle = CreateThread(
      nullptr, kReporterStackSize, StandbyReportingThread, nullptr,
      STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, nullptr);
  if (g_standby_handle != nullptr) ResumeThread(g_standby_handle);
}

bool RequestHangDump(unsigned long ui_thread_id, unsigned long milliseconds,
                     unsigned long threshold) {
  StandbyWriter* const writer = g_standby_writer.load();
  // A crash under way stops the UI thread too: that is the crash's report.
  if (writer == nullptr || g_handling_thread.load() != 0) return false;
  SYSTEMTIME now;
  GetSystemTime(&now);
  return writer->RequestHangDump(ui_thread_id, milliseconds, threshold, now);
}

void AwaitCrashReporter() {
  if (g_standby_cancel != nullptr) SetEvent(g_standby_cancel);
  if (g_standby_ready != nullptr) {
    WaitForSingleObject(g_standby_ready, kStandbyWaitMilliseconds);
  }
}
