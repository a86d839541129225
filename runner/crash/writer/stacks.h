// The stacks of a crashed process, walked with the unwind data of its
// modules (dbghelp's StackWalk64), as the dump's user stream
// kCrashStacksStreamType:
//
//   u32 version (1), u32 thread count, then per thread:
//   u32 thread id, u32 frame count, frame count x u64 instruction addresses
//
// all little-endian. Frame 0 is the thread's instruction pointer (on the
// crashed thread: where the exception happened); each later one is a return
// address. The crashed thread comes first; at most kMaxStackThreads threads
// and kMaxStackFrames frames per thread are kept.
//
//   std::vector<uint8_t> stream = WalkCrashStacks(dbghelp, process, pid,
//                                                 crashed_tid, context);
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runner/crash/writer/dbghelp_library.h"

inline constexpr uint32_t kCrashStacksStreamType = 0x4B4C4556u;  // "VELK"
inline constexpr size_t kMaxStackThreads = 64;
inline constexpr size_t kMaxStackFrames = 128;

// Walks every thread of `process` (another process than the caller's, which
// the caller may suspend): the crashed thread from `crash_context`, the others
// from their current state, each suspended while it is walked.
std::vector<uint8_t> WalkCrashStacks(const DbgHelpLibrary& dbghelp,
                                     HANDLE process, DWORD process_id,
                                     DWORD crashed_thread_id,
                                     const CONTEXT& crash_context);
