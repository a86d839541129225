// The hand-over between VELKO.exe and the crash writer, VELKO.exe started
// again to write its dump from the outside.
//
// VELKO puts one CrashRequest in a file mapping of its own, named as
// FormatRequestName() makes it, and starts VELKO.exe again, suspended and
// inheriting no handle, with that name in the environment variable
// kCrashWriterVariable. Before the writer runs, VELKO duplicates into it a
// handle of itself (kWriterProcessAccess only) and, standing by, the request
// event, and writes their values in the writer and the writer's process id
// into the request. No handle of the hand-over is ever inheritable, so no
// child that another thread of VELKO starts at the same moment gets one.
// Two ways:
//
//   - standing by (request_event set): started ahead of time, after the first
//     frame. The writer waits for the request event or for VELKO's end,
//     whichever comes first; at a crash VELKO fills in the crash fields, then
//     sets the event.
//   - at the crash (request_event 0): the crash fields are filled in before
//     the writer starts, and it writes at once.
//
// A writer standing by also writes hang dumps while VELKO runs on: at a hang
// VELKO fills in the hang fields, then sets the hang event; the writer writes
// the dump and waits again.
//
// The writer checks the request before it trusts any of it (request_view.h),
// writes the dump, fills in the outcome and exits; VELKO reads the outcome
// once the writer has ended.
#pragma once

#include <windows.h>

#include <cstdint>

#include "runner/system/handover_name.h"
#include "runner/system/role_handover.h"

// kCrashWriterVariable (role_handover.h) names the writer's request mapping.

// What the writer may do with VELKO: read its memory and ask about it
// (MiniDumpWriteDump and the stack walk need PROCESS_VM_READ and
// PROCESS_QUERY_INFORMATION), and wait for its end (SYNCHRONIZE). Nothing
// that changes VELKO, and no PROCESS_DUP_HANDLE, which would let the writer
// take any handle of VELKO, a full-access one of VELKO itself included; the
// dumps therefore hold no handle list.
inline constexpr DWORD kWriterProcessAccess =
    PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE;

// "Local\VELKO-crash-" then the process id and a number that differs for
// every mapping (handover_name.h).
inline constexpr wchar_t kRequestNamePrefix[] = L"Local\\VELKO-crash-";
inline constexpr size_t kRequestNamePrefixLength =
    sizeof(kRequestNamePrefix) / sizeof(wchar_t) - 1;
inline constexpr size_t kRequestNameLength =
    kRequestNamePrefixLength + kHandoverNameDigits;

// The name of a request mapping in the caller's buffer (no heap: this runs at
// a crash too).
inline void FormatRequestName(uint32_t process_id, uint64_t unique,
                              wchar_t (&name)[kRequestNameLength + 1]) {
  for (size_t at = 0; at < kRequestNamePrefixLength; ++at) {
    name[at] = kRequestNamePrefix[at];
  }
  FormatHandoverDigits(process_id, unique, name + kRequestNamePrefixLength);
  name[kRequestNameLength] = L'\0';
}

struct CrashRequest {
  static constexpr uint32_t kMagic = 0x5743564Bu;  // "KVCW"

  // Set by VELKO before the writer starts.
  uint32_t magic = 0;
  uint32_t size = 0;  // sizeof(CrashRequest)
  uint32_t process_id = 0;
  uint32_t reserved = 0;
  uint32_t writer_process_id = 0;  // the one writer this request is for
  uint32_t reserved3 = 0;
  uint64_t process_handle = 0;  // VELKO, in the writer (kWriterProcessAccess)
  uint64_t request_event = 0;   // an event, in the writer; 0: write at once

  uint64_t hang_event = 0;  // an event, in the writer; 0: no hang dumps

  // Set by VELKO at the crash.
  uint32_t thread_id = 0;  // the thread that crashed
  uint32_t reserved2 = 0;
  uint64_t exception_pointers = 0;  // its EXCEPTION_POINTERS*, in VELKO
  SYSTEMTIME crash_time = {};       // UTC

  // Set by VELKO at each hang, before it sets the hang event.
  uint32_t hang_thread_id = 0;     // the UI thread
  uint32_t hang_milliseconds = 0;  // how long a message waited for it
  uint32_t hang_threshold = 0;     // milliseconds: the threshold then
  uint32_t reserved4 = 0;
  SYSTEMTIME hang_time = {};  // UTC

  // Set by the writer.
  uint32_t written = 0;  // 1: dump_path names a complete dump
  wchar_t dump_path[1024] = {};
  wchar_t reason[512] = {};  // when not written: why
};

// The writer checks the size of its view against one page, the least the
// system maps.
static_assert(sizeof(CrashRequest) <= 4096, "a request fits in one page");
