// dump_from_outside.exe DUMP PROGRAM [ARGUMENTS...]: runs PROGRAM under this
// process as its debugger and, at the first access violation in it, writes a
// minidump of it to DUMP with dbghelp's MiniDumpWriteDump, as a debugger or
// Windows Error Reporting would: from another process, with the exception
// and the faulting thread's registers, and without anything VELKO's own
// writer adds. Then ends PROGRAM. A test tool of the crash reader's
// end-to-end tests; exit status 0 when a dump was written.
#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <cstdio>
#include <string>

#include "runner/system/unique_handle.h"

namespace {

// The command line after the first two arguments, as the program's own.
std::wstring ProgramCommandLine() {
  const wchar_t* line = GetCommandLineW();
  for (int skipped = 0; skipped < 2; ++skipped) {
    bool quoted = false;
    while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t'))) {
      if (*line == L'"') quoted = !quoted;
      ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
  }
  return line;
}

bool WriteDump(const wchar_t* path, const PROCESS_INFORMATION& process,
               const DEBUG_EVENT& event) {
  UniqueHandle thread(OpenThread(THREAD_ALL_ACCESS, FALSE, event.dwThreadId));
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
  if (!thread || !GetThreadContext(thread.get(), &context)) return false;
  EXCEPTION_RECORD record = event.u.Exception.ExceptionRecord;
  EXCEPTION_POINTERS pointers = {&record, &context};
  MINIDUMP_EXCEPTION_INFORMATION exception = {event.dwThreadId, &pointers,
                                              FALSE};
  UniqueHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  return file &&
         MiniDumpWriteDump(process.hProcess, process.dwProcessId, file.get(),
                           MiniDumpNormal, &exception, nullptr, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: dump_from_outside DUMP PROGRAM [ARGUMENTS...]\n",
               stderr);
    return 2;
  }
  std::wstring command_line = ProgramCommandLine();
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup,
                      &started)) {
    std::fprintf(stderr,
                 "dump_from_outside: cannot start the program "
                 "(error %lu)\n",
                 GetLastError());
    return 1;
  }
  UniqueHandle process(started.hProcess);
  UniqueHandle main_thread(started.hThread);
  for (;;) {
    DEBUG_EVENT event = {};
    if (!WaitForDebugEvent(&event, 120000)) {
      std::fputs("dump_from_outside: no crash in two minutes\n", stderr);
      TerminateProcess(process.get(), 1);
      return 1;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        UniqueHandle(event.u.CreateProcessInfo.hFile).reset();
        break;
      case LOAD_DLL_DEBUG_EVENT:
        UniqueHandle(event.u.LoadDll.hFile).reset();
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        std::fputs("dump_from_outside: the program ended without a crash\n",
                   stderr);
        return 1;
      case EXCEPTION_DEBUG_EVENT:
        if (event.u.Exception.ExceptionRecord.ExceptionCode ==
            EXCEPTION_ACCESS_VIOLATION) {
          bool written = WriteDump(argv[1], started, event);
          TerminateProcess(process.get(), 1);
          if (!written) {
            std::fprintf(stderr,
                         "dump_from_outside: MiniDumpWriteDump "
                         "failed (error %lu)\n",
                         GetLastError());
          }
          return written ? 0 : 1;
        }
        // The loader's breakpoint is ours to pass; the rest the program's.
        if (event.u.Exception.ExceptionRecord.ExceptionCode !=
            EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
}
