// The hand-over between a crashed VELKO.exe and the writer process it starts
// to write its dump.
//
// The crashed process puts one CrashRequest in an inheritable file mapping,
// names the mapping's handle in the environment variable kCrashWriterVariable
// and starts VELKO.exe again with both the mapping and a handle of itself
// inherited. The writer checks the request before it trusts any of it (see
// writer.h), writes the dump, fills in the outcome and exits; the
// crashed process reads the outcome once the writer has ended.
#pragma once

#include <windows.h>

#include <cstdint>

// Holds the writer's request mapping handle, in hexadecimal.
inline constexpr wchar_t kCrashWriterVariable[] = L"VELKO_CRASH_WRITER";

struct CrashRequest {
  static constexpr uint32_t kMagic = 0x5743564Bu;  // "KVCW"

  // Set by the crashed process.
  uint32_t magic = 0;
  uint32_t size = 0;  // sizeof(CrashRequest)
  uint32_t process_id = 0;
  uint32_t thread_id = 0;           // the thread that crashed
  uint64_t exception_pointers = 0;  // its EXCEPTION_POINTERS*, in that process
  uint64_t process_handle = 0;      // an inherited handle of that process
  SYSTEMTIME crash_time = {};       // UTC

  // Set by the writer.
  uint32_t written = 0;  // 1: dump_path names a complete dump
  wchar_t dump_path[1024] = {};
  wchar_t reason[512] = {};  // when not written: why
};
