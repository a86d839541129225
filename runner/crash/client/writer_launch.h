// Starts VELKO.exe as the crash writer (writer.h): suspended, inheriting no
// handle, with an environment that names its request. Works from storage
// prepared beforehand alone, so the crash handler can use it at a crash; each
// caller brings its own, so the two that may run at once (the standby
// writer's start and a crash) share nothing.
//
//   static WriterEnvironment environment;   // ahead of time: uses the heap
//   environment.Prepare();
//   ...
//   static WriterLaunchBuffers buffers;     // at the crash: no heap
//   PROCESS_INFORMATION info;
//   if (LaunchCrashWriter(environment.With(name), 0, &buffers, &info)) ...
//   // hand the request over (request_handover.h), then resume info.hThread
#pragma once

#include <windows.h>

#include <string>

#include "runner/crash/handover/request.h"

// This process's environment with kCrashWriterVariable set to a request's
// name. Copied once by Prepare(); With() fills in the name in place, so the
// process's own environment never changes.
class WriterEnvironment {
 public:
  // Takes this process's environment as it stands now; false when it could
  // not be read.
  bool Prepare();
  // The block with `name` as the variable's value; null before Prepare().
  const wchar_t* With(const wchar_t (&name)[kRequestNameLength + 1]);

 private:
  std::wstring block_;
  size_t value_at_ = 0;  // where the name goes
};

struct WriterLaunchBuffers {
  wchar_t executable[2048];
  wchar_t command_line[2048 + 3];
};

// Starts the writer suspended with the environment block `environment`
// (UTF-16) and the creation flags `flags`. False when it did not start.
bool LaunchCrashWriter(const wchar_t* environment, DWORD flags,
                       WriterLaunchBuffers* buffers, PROCESS_INFORMATION* info);
