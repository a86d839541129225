// The crash handler of VELKO.exe: every crash leaves a dump in the crash
// reports folder (reports_folder.h) and one line on standard error and
// for the debugger:
//
//   VELKO crashed: exception 0xC0000005 (access violation). Crash report:
//   C:\users\me\AppData\Local\VELKO\Crash Reports\VELKO-20261216T163640Z-42.dmp
//
// (one line), or "No crash report: REASON." in its place. The process then
// ends with the exception's code, as Windows would end it.
//
// It catches unhandled structured exceptions on every thread, abort() (and
// with it std::terminate() of every module), std::terminate() and the C
// runtime's invalid-parameter reports. The entry point installs it first
// thing:
//
//   InstallCrashHandler();
//
// Installing costs nothing at start-up: no thread, process or library comes
// before a crash. At a crash, a fresh thread (with a stack of its own, which a
// stack overflow no longer has) starts VELKO.exe as the crash writer
// (writer.h) and waits a bounded time for it; when the writer cannot
// start, the dump is written from inside the crashed process instead. A crash
// inside the handler ends the process at once.
//
// VELKO_CRASH_REPORTS=0 in the environment leaves the handler out.
#pragma once

// abort() and std::terminate() end the process with this code.
inline constexpr unsigned long kFatalAppExitCode =
    0x40000015;  // STATUS_FATAL_APP_EXIT
// An invalid parameter passed to the C runtime.
inline constexpr unsigned long kInvalidCrtParameterCode = 0xC0000417;

void InstallCrashHandler();
