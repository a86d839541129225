// The two steps of handing a CrashRequest to a writer (request.h) that only
// VELKO itself can take: a mapping under a name no one else holds, and the
// handles the writer needs, duplicated straight into the suspended writer.
// Neither uses the heap, so the crash handler uses them at a crash too.
//
//   wchar_t name[kRequestNameLength + 1];
//   UniqueHandle mapping = CreateRequestMapping(name);
//   ... start the writer suspended with `name` in its environment ...
//   if (HandOverRequest(info.hProcess, info.dwProcessId, event, nullptr,
//                       request))
//     ResumeThread(info.hThread);
#pragma once

#include <windows.h>

#include "runner/crash/handover/request.h"
#include "runner/system/unique_handle.h"

// A new mapping of one request, not inheritable, under a name made here
// (written to `name`); empty when none could be made. A name that exists
// already (someone else's object) is never used.
UniqueHandle CreateRequestMapping(wchar_t (&name)[kRequestNameLength + 1]);

// Duplicates a handle of this process (kWriterProcessAccess only) and, when
// not null, `request_event` and `hang_event` (SYNCHRONIZE only) into
// `writer`, and writes their values and the writer's id into `request`. False
// when a handle could not be given; the writer must then not be resumed.
bool HandOverRequest(HANDLE writer, DWORD writer_process_id,
                     HANDLE request_event, HANDLE hang_event,
                     CrashRequest* request);
