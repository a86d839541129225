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
// Installing makes two events and a copy of the environment for a writer, and
// nothing else. At the first frame, the entry point has the reporter stand by
// half a second later, off the start-up path:
//
//   StartCrashReporter(nullptr, 500);
//
// which starts a reporting thread that waits that long, starts the crash
// writer (VELKO.exe again, standby_writer.h) and then waits for a crash. It
// needs nothing of the message loop, however busy that is. At a
// crash, the crashed thread only wakes that thread and waits: nothing at the
// crash needs the heap, the loader or a new thread, so a crash that holds the
// heap lock or the loader lock is reported too. Before the reporter stands by,
// a thread made at the crash starts a writer; when the standing-by writer is
// gone (killed), the reporting thread starts one at the crash (both need the
// heap and the loader, which the crash may hold). When no writer can start,
// the dump is written from inside the crashed process. A crash while the
// process ends (a library's detach, a static destructor), when the reporting
// thread is gone, is reported by the crashed thread itself: with a writer
// started then, else in the process. A crash inside the handler ends the
// process at once.
//
// VELKO_CRASH_REPORTS=0 in the environment leaves the handler out.
#pragma once

// abort() and std::terminate() end the process with this code.
inline constexpr unsigned long kFatalAppExitCode =
    0x40000015;  // STATUS_FATAL_APP_EXIT
// An invalid parameter passed to the C runtime.
inline constexpr unsigned long kInvalidCrtParameterCode = 0xC0000417;

void InstallCrashHandler();
// True once InstallCrashHandler() installed the handler (not turned off).
bool CrashHandlerInstalled();

// Called on the reporting thread once it waits for a crash; `writer_started`
// tells whether its writer stands by too.
using CrashReporterReadyCallback = void (*)(bool writer_started);

// Starts the standby reporting thread, which starts its writer after
// `delay_milliseconds` (once; nothing when the handler is not installed).
// Returns at once; `on_ready` may be null.
void StartCrashReporter(CrashReporterReadyCallback on_ready,
                        unsigned long delay_milliseconds);

// Has the writer standing by write a hang dump of this process while it runs
// on: `ui_thread_id` left a message waiting for `milliseconds`, more than the
// `threshold` (hang_watcher.h). Returns at once; false when no writer stands
// by (not yet, gone, or the handler is not installed) or a crash is being
// reported.
bool RequestHangDump(unsigned long ui_thread_id, unsigned long milliseconds,
                     unsigned long threshold);

// Cancels a writer start that has not begun, and waits (a bounded time) for
// one under way; at once when no reporter was started. The entry point calls it
// before the process ends: ending the process kills its other threads wherever
// they are, and the reporting thread, while it starts the writer, may hold the
// heap's or the loader's lock that the end of the process needs.
void AwaitCrashReporter();
