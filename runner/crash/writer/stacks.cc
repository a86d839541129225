/*
 * Turns the threads of a process into one byte stream of instruction addresses. The thread list is
 * taken first, then each stack is walked from a register context, and the results are packed once
 * all walks are done. dbghelp's symbol handler is set up before the first walk and released after
 * the last, because the walk's callbacks look up modules and unwind data through it.
 */
#include "runner/crash/writer/stacks.h"

#include <tlhelp32.h>

#include <utility>

#include "runner/system/unique_handle.h"

namespace {

// Shifts out the low byte first, so the stream is little-endian whatever the host: 0x01020304
// becomes 04 03 02 01.
void PutU32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutU64(std::vector<uint8_t>* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The threads of `process_id`, the crashed one first.
std::vector<DWORD> ThreadsOf(DWORD process_id, DWORD crashed_thread_id) {
  // Seeded before the snapshot, so the crashed thread is kept even if the list can't be taken or
  // reaches its limit.
  std::vector<DWORD> threads = {crashed_thread_id};
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // below.
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return threads;
  THREADENTRY32 entry = {};
  // Thread32First fails unless the size is set.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.get(), &entry);
       more && threads.size() < kMaxStackThreads;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == process_id &&
        entry.th32ThreadID != crashed_thread_id) {
      threads.push_back(entry.th32ThreadID);
    }
  }
  return threads;
}

// Takes the context by value because StackWalk64 changes it while unwinding; the caller's copy
// stays as it was.
std::vector<uint64_t> WalkOneStack(const DbgHelpLibrary& dbghelp,
                                   HANDLE process, HANDLE thread,
                                   CONTEXT context) {
  STACKFRAME64 frame = {};
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rsp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  std::vector<uint64_t> frames;
  // The limit also ends a walk over a damaged stack that would go round in circles.
  while (frames.size() < kMaxStackFrames &&
         dbghelp.StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame,
                             &context, nullptr,
                             dbghelp.SymFunctionTableAccess64,
                             dbghelp.SymGetModuleBase64, nullptr)) {
    if (frame.AddrPC.Offset == 0) break;
    frames.push_back(frame.AddrPC.Offset);
  }
  // Frame 0 is where the thread is, also when nothing could be walked.
  if (frames.empty()) frames.push_back(context.Rip);
  return frames;
}

}  // namespace

std::vector<uint8_t> WalkCrashStacks(const DbgHelpLibrary& dbghelp,
                                     HANDLE process, DWORD process_id,
                                     DWORD crashed_thread_id,
                                     const CONTEXT& crash_context) {
  dbghelp.SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS |
                        SYMOPT_NO_PROMPTS);
  // Invading the process loads its module list, which the unwinder needs to
  // find each module's unwind data.
  const bool symbols = dbghelp.SymInitialize(process, nullptr, TRUE) != FALSE;

  std::vector<std::pair<DWORD, std::vector<uint64_t>>> stacks;
  for (const DWORD thread_id : ThreadsOf(process_id, crashed_thread_id)) {
    const UniqueHandle thread(OpenThread(
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
        FALSE, thread_id));
    // Uses the context handed in, since the thread's current registers may no longer be those of
    // the crash. It isn't suspended here, so the caller must see that it stays put.
    if (thread_id == crashed_thread_id) {
      stacks.emplace_back(thread_id, WalkOneStack(dbghelp, process,
                                                  thread.get(), crash_context));
      continue;
    }
    if (!thread || SuspendThread(thread.get()) == static_cast<DWORD>(-1)) {
      continue;  // gone in the meantime
    }
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    if (GetThreadContext(thread.get(), &context)) {
      stacks.emplace_back(
          thread_id, WalkOneStack(dbghelp, process, thread.get(), context));
    }
    // Runs even when the context couldn't be read; without it the thread would stay suspended.
    ResumeThread(thread.get());
  }
  if (symbols) dbghelp.SymCleanup(process);

  std::vector<uint8_t> stream;
  PutU32(&stream, 1);
  // Counts the stacks walked, not the threads listed, as some may have been skipped. One thread
  // with two frames gives 8 + 8 + 16 = 32 bytes.
  PutU32(&stream, static_cast<uint32_t>(stacks.size()));
  for (const auto& [thread_id, frames] : stacks) {
    PutU32(&stream, thread_id);
    PutU32(&stream, static_cast<uint32_t>(frames.size()));
    for (const uint64_t address : frames) PutU64(&stream, address);
  }
  return stream;
}
