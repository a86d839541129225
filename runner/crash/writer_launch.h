// Starts VELKO.exe as the crash writer (writer.h), passing on only the handles
// of its request. Works from static storage alone, so the crash handler can
// use it at a crash; each caller brings its own buffers, so the two that may
// run at once (the standby writer's start and a crash) share nothing.
//
//   static WriterLaunchBuffers buffers;
//   HANDLE handles[] = {mapping, self};
//   PROCESS_INFORMATION info;
//   if (LaunchCrashWriter(handles, 2, nullptr, 0, &buffers, &info)) ...
#pragma once

#include <windows.h>

#include <cstddef>

struct WriterLaunchBuffers {
  wchar_t executable[2048];
  wchar_t command_line[2048 + 3];
  alignas(16) unsigned char attributes[256];
};

// Starts the writer with `handles` (inheritable; at most 4) inherited where
// the system lets the caller choose, the environment block `environment`
// (UTF-16; null: this process's) and the creation flags `flags`. False when
// it did not start.
bool LaunchCrashWriter(const HANDLE* handles, size_t count,
                       const wchar_t* environment, DWORD flags,
                       WriterLaunchBuffers* buffers, PROCESS_INFORMATION* info);
