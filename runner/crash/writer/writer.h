// The crash-writer mode of VELKO.exe: the process that writes a crashed
// VELKO.exe's dump from the outside, where the crashed process's damaged heap
// and loader cannot get in the way. Usually started ahead of time and
// waiting (standby_writer.h), else started at the crash (request.h).
//
// The mode is chosen by an inherited file mapping named in the environment
// variable kCrashWriterVariable (see request.h), never by the command
// line, so no user starts it by accident and the command line still goes to
// the Dart side untouched. The entry point asks first of all:
//
//   int exit_code = 0;
//   if (RunCrashWriterIfRequested(&exit_code)) return exit_code;
//
// The variable is removed from the environment in any case, so no child
// inherits it. A variable that does not name a valid request (a mapping of
// committed read-write memory of the right size holding the right magic and a
// handle of the named process) is ignored, and VELKO runs as it would without
// it. A writer standing by that sees its VELKO end exits with 0, writing
// nothing.
#pragma once

// True when this process was a crash writer and has done its work; then
// `exit_code` is 0 when the dump was written, 1 when not (the request says
// why).
bool RunCrashWriterIfRequested(int* exit_code);
