#include "handler.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <new>
#include <string>

#include "dump.h"
#include "request.h"
#include "unique_handle.h"

// The handler runs in a process whose heap and locks may be damaged: up to the
// start of the writer it uses only static buffers and kernel objects.

namespace {

// How long the crashed process waits for the writer; a writer that takes
// longer is stopped. Writing a dump takes well under a second on Windows, but
// several seconds under Wine on a busy machine.
constexpr DWORD kWriterWaitMilliseconds = 60000;
// How long the crashed thread waits for the whole report before it ends the
// process without one.
constexpr DWORD kReportWaitMilliseconds = 90000;
// The reporting thread's stack; the crashed thread's may be used up.
constexpr SIZE_T kReporterStackSize = SIZE_T{512} * 1024;
// Stack kept back on the main thread for the handler after an overflow.
constexpr ULONG kStackGuarantee = 64 * 1024;

// The thread that handles the crash, and the reporting thread it started;
// a crash on either of them is a crash inside the handler.
std::atomic<DWORD> g_handling_thread{0};
std::atomic<DWORD> g_reporting_thread{0};
std::atomic<DWORD> g_exit_code{0};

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

wchar_t g_executable[2048];
wchar_t g_command_line[2048 + 3];

// One line of text in a static buffer; what does not fit is cut.
class Line {
 public:
  void Add(const char* text) {
    while (*text != '\0' && length_ + 2 < sizeof(text_))
      text_[length_++] = *text++;
    text_[length_] = '\0';
  }
  void AddHex(uint32_t value) {
    char digits[11] = "0x";
    for (int i = 0; i < 8; ++i) {
      digits[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
    }
    digits[10] = '\0';
    Add(digits);
  }
  void AddWide(const wchar_t* text) {
    const int room = static_cast<int>(sizeof(text_) - 2 - length_);
    const int written = WideCharToMultiByte(
        CP_UTF8, 0, text, -1, text_ + length_, room, nullptr, nullptr);
    // The count includes the terminating null.
    if (written > 0) length_ += static_cast<size_t>(written - 1);
    text_[length_] = '\0';
  }
  // Ends the line and writes it to standard error and to the debugger.
  void Print() {
    text_[length_] = '\n';
    text_[length_ + 1] = '\0';
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
      WriteFile(error, text_, static_cast<DWORD>(length_ + 1), &written,
                nullptr);
    }
    OutputDebugStringA(text_);
  }

 private:
  char text_[4096] = {};
  size_t length_ = 0;
};

Line g_line;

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

enum class WriterResult {
  kAnswered,     // g_written, g_dump_path and g_reason say how it went
  kUnavailable,  // it could not start, or it ended without an answer
  kTimedOut,     // it did not finish in time and was stopped
};

// Starts VELKO.exe as the crash writer and waits for it.
WriterResult WriteDumpWithWriter() {
  SECURITY_ATTRIBUTES inherited = {sizeof(inherited), nullptr, TRUE};
  const UniqueHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE,
                                                &inherited, PAGE_READWRITE, 0,
                                                sizeof(CrashRequest), nullptr));
  if (!mapping) return WriterResult::kUnavailable;
  const UniqueMappedView view(MapViewOfFile(mapping.get(),
                                            FILE_MAP_READ | FILE_MAP_WRITE, 0,
                                            0, sizeof(CrashRequest)));
  HANDLE self_handle = nullptr;
  if (!view || !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(),
                                GetCurrentProcess(), &self_handle, 0, TRUE,
                                DUPLICATE_SAME_ACCESS)) {
    return WriterResult::kUnavailable;
  }
  const UniqueHandle self(self_handle);

  // In the mapping's own memory: no heap.
  auto* request = new (view.get()) CrashRequest();
  request->magic = CrashRequest::kMagic;
  request->size = sizeof(CrashRequest);
  request->process_id = GetCurrentProcessId();
  request->thread_id = g_thread_id;
  request->exception_pointers = reinterpret_cast<uintptr_t>(g_pointers);
  request->process_handle = reinterpret_cast<uintptr_t>(self.get());
  request->crash_time = g_crash_time;

  const DWORD length = GetModuleFileNameW(
      nullptr, g_executable, sizeof(g_executable) / sizeof(g_executable[0]));
  if (length == 0 || length >= sizeof(g_executable) / sizeof(g_executable[0])) {
    return WriterResult::kUnavailable;
  }
  g_command_line[0] = L'"';
  std::wmemcpy(g_command_line + 1, g_executable, length);
  g_command_line[length + 1] = L'"';
  g_command_line[length + 2] = L'\0';

  wchar_t value[17] = {};
  const uintptr_t handle_value = reinterpret_cast<uintptr_t>(mapping.get());
  for (int i = 0; i < 16; ++i) {
    value[i] = L"0123456789ABCDEF"[(handle_value >> (60 - 4 * i)) & 0xF];
  }
  SetEnvironmentVariableW(kCrashWriterVariable, value);

  // Only the two handles of the request go to the writer where the system
  // allows to choose.
  HANDLE handles[2] = {mapping.get(), self.get()};
  alignas(16) static unsigned char attributes[256];
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup.StartupInfo);
  DWORD flags = 0;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes);
  if (size <= sizeof(attributes) &&
      InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  handles, sizeof(handles), nullptr, nullptr)) {
      startup.StartupInfo.cb = sizeof(startup);
      startup.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  PROCESS_INFORMATION info = {};
  const BOOL started =
      CreateProcessW(g_executable, g_command_line, nullptr, nullptr, TRUE,
                     flags, nullptr, nullptr, &startup.StartupInfo, &info);
  SetEnvironmentVariableW(kCrashWriterVariable, nullptr);
  if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(list);
  if (!started) return WriterResult::kUnavailable;
  const UniqueHandle writer(info.hProcess);
  const UniqueHandle writer_thread(info.hThread);

  if (WaitForSingleObject(writer.get(), kWriterWaitMilliseconds) !=
      WAIT_OBJECT_0) {
    TerminateProcess(writer.get(), 1);
    WaitForSingleObject(writer.get(), 5000);
    return WriterResult::kTimedOut;
  }
  if (request->written == 0 && request->reason[0] == L'\0') {
    return WriterResult::kUnavailable;  // it ended without an answer
  }
  g_written = request->written != 0;
  std::wmemcpy(g_dump_path, request->dump_path,
               sizeof(request->dump_path) / sizeof(wchar_t));
  g_dump_path[sizeof(request->dump_path) / sizeof(wchar_t) - 1] = L'\0';
  std::wmemcpy(g_reason, request->reason,
               sizeof(request->reason) / sizeof(wchar_t));
  g_reason[sizeof(request->reason) / sizeof(wchar_t) - 1] = L'\0';
  return WriterResult::kAnswered;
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

void ReportCrash() {
  switch (WriteDumpWithWriter()) {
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

DWORD WINAPI ReportingThread(void* /*unused*/) {
  g_reporting_thread.store(GetCurrentThreadId());
  ReportCrash();
  return 0;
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
  const UniqueHandle reporter(
      CreateThread(nullptr, kReporterStackSize, ReportingThread, nullptr,
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!reporter) {
    ReportCrash();
  } else if (WaitForSingleObject(reporter.get(), kReportWaitMilliseconds) !=
             WAIT_OBJECT_0) {
    StartLine();
    g_line.Add(" No crash report: the crash handler did not finish in time.");
    g_line.Print();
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
