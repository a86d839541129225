// The hand-over between VELKO.exe and the crash writer, VELKO.exe started
// again to write its dump from the outside.
//
// VELKO puts one CrashRequest in an inheritable file mapping, names the
// mapping's handle in the environment variable kCrashWriterVariable and
// starts VELKO.exe again with the mapping, a handle of itself and the request
// event inherited (the inherited handles have the same values in both
// processes). Two ways:
//
//   - standing by (request_event set): started ahead of time, after the first
//     frame. The writer waits for the request event or for VELKO's end,
//     whichever comes first; at a crash VELKO fills in the crash fields, then
//     sets the event.
//   - at the crash (request_event 0): the crash fields are filled in before
//     the writer starts, and it writes at once.
//
// The writer checks the request before it trusts any of it (see writer.h),
// writes the dump, fills in the outcome and exits; VELKO reads the outcome
// once the writer has ended.
#pragma once

#include <windows.h>

#include <cstdint>

// Holds the writer's request mapping handle, in hexadecimal.
inline constexpr wchar_t kCrashWriterVariable[] = L"VELKO_CRASH_WRITER";

// The variable's value for `mapping`: 16 upper-case hexadecimal digits, in the
// caller's buffer (no heap: this runs at a crash too).
inline void FormatRequestHandle(HANDLE mapping, wchar_t (&value)[17]) {
  const uint64_t number = reinterpret_cast<uintptr_t>(mapping);
  for (int i = 0; i < 16; ++i) {
    value[i] = L"0123456789ABCDEF"[(number >> (60 - 4 * i)) & 0xF];
  }
  value[16] = L'\0';
}

struct CrashRequest {
  static constexpr uint32_t kMagic = 0x5743564Bu;  // "KVCW"

  // Set by VELKO before the writer starts.
  uint32_t magic = 0;
  uint32_t size = 0;  // sizeof(CrashRequest)
  uint32_t process_id = 0;
  uint32_t reserved = 0;
  uint64_t process_handle = 0;  // an inherited handle of VELKO
  uint64_t request_event = 0;   // an inherited event; 0: write at once

  // Set by VELKO at the crash.
  uint32_t thread_id = 0;  // the thread that crashed
  uint32_t reserved2 = 0;
  uint64_t exception_pointers = 0;  // its EXCEPTION_POINTERS*, in VELKO
  SYSTEMTIME crash_time = {};       // UTC

  // Set by the writer.
  uint32_t written = 0;  // 1: dump_path names a complete dump
  wchar_t dump_path[1024] = {};
  wchar_t reason[512] = {};  // when not written: why
};
