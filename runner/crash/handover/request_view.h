// The writer's side of the hand-over (request.h): the request a VELKO left
// for this very process, checked before any of it is trusted.
//
//   UniqueHandle mapping;
//   if (!OpenRequestMapping(name, length, &mapping)) return false;
//   UniqueMappedView view(MapViewOfFile(mapping.get(), ...));
//   CrashRequest* request = CheckedCrashRequest(view.get());
#pragma once

#include <windows.h>

#include <cstddef>

#include "runner/crash/handover/request.h"
#include "runner/system/unique_handle.h"

// Opens the mapping named `name` (`length` characters) when the name has the
// form FormatRequestName() gives it; false otherwise.
bool OpenRequestMapping(const wchar_t* name, size_t length,
                        UniqueHandle* mapping);

// The request in `view` when it is one for this process: committed
// read-write memory (a mapping made with SEC_RESERVE maps without failing
// but faults on the first read), the right magic and size, this process as
// its writer, and a handle of the process it names. Null otherwise.
CrashRequest* CheckedCrashRequest(void* view);
