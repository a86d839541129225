#include "deliberate_crash.h"

#include <windows.h>

#include <cstdlib>
#include <exception>

#include "win_handles.h"

namespace velko_engine {
namespace {

// Read through volatile objects, so that the compiler can neither see the
// faults coming nor drop them.
int* volatile g_null_pointer = nullptr;
volatile int g_zero = 0;
volatile int g_dividend = 1;
volatile bool g_keep_recursing = true;
volatile int g_quotient = 0;

// These two fault in the processor on purpose. They are built without the
// undefined-behaviour checks, which in the trapping test build would stop
// them first with an illegal instruction.
__attribute__((noinline, no_sanitize("undefined"))) void
WriteThroughNullPointer() {
  *g_null_pointer = 42;
}

__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
  g_quotient = g_dividend / g_zero;
}

// Recurses for ever. Each call first touches the stack a little less than a
// page below its frame, the way a large frame's probe would: the overflow
// then happens here, while a few kilobytes of stack are still left for the
// exception's dispatch (which is all Wine leaves after an overflow).
__attribute__((noinline)) int RecurseUntilTheStackOverflows(int depth) {
  volatile char frame[512];
  volatile char* probe =
      static_cast<volatile char*>(__builtin_frame_address(0)) - 3584;
  frame[0] = *probe;
  frame[sizeof(frame) - 1] = static_cast<char>(depth);
  if (!g_keep_recursing) return frame[0];
  return RecurseUntilTheStackOverflows(depth + 1) + frame[sizeof(frame) - 1];
}

DWORD WINAPI CrashingWorker(void* /*unused*/) {
  WriteThroughNullPointer();
  return 0;
}

// The null write while this thread holds the process heap's lock: what a
// crash inside HeapAlloc or HeapFree on a damaged heap leaves behind. No other
// thread can allocate any more.
__attribute__((noinline)) void WriteWhileHoldingTheHeapLock() {
  HeapLock(GetProcessHeap());
  WriteThroughNullPointer();
  HeapUnlock(GetProcessHeap());  // never reached; keeps this frame on the stack
}

// The null write while this thread holds the loader lock: what a crash in
// DllMain, a TLS callback or a static destructor during unload leaves behind.
// No other thread can start, end or load a library any more.
__attribute__((noinline)) void WriteWhileHoldingTheLoaderLock() {
  using LockLoaderLock =
      LONG(NTAPI*)(ULONG flags, ULONG * state, ULONG_PTR * cookie);
  using UnlockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto lock = reinterpret_cast<LockLoaderLock>(reinterpret_cast<void*>(
      ntdll != nullptr ? GetProcAddress(ntdll, "LdrLockLoaderLock") : nullptr));
  const auto unlock =
      reinterpret_cast<UnlockLoaderLock>(reinterpret_cast<void*>(
          ntdll != nullptr ? GetProcAddress(ntdll, "LdrUnlockLoaderLock")
                           : nullptr));
  ULONG_PTR cookie = 0;
  // Without the lock the crash would not be what the step promises.
  if (lock == nullptr || unlock == nullptr || lock(0, nullptr, &cookie) != 0) {
    std::abort();
  }
  WriteThroughNullPointer();
  unlock(0, cookie);  // never reached; keeps this frame on the stack
}

// Crashes in its destructor once armed: a library's static destructor runs
// while the process unloads the library at its end, after the process's
// other threads are gone.
class CrashAtExit {
 public:
  CrashAtExit() = default;
  CrashAtExit(const CrashAtExit&) = delete;
  CrashAtExit& operator=(const CrashAtExit&) = delete;
  ~CrashAtExit() {
    if (armed_) std::abort();
  }
  void Arm() { armed_ = true; }

 private:
  volatile bool armed_ = false;
};

CrashAtExit g_crash_at_exit;

}  // namespace

void ArmCrashAtExit() { g_crash_at_exit.Arm(); }

void CrashOnPurpose(CrashKind kind) {
  switch (kind) {
    case CrashKind::kAccess:
      WriteThroughNullPointer();
      break;
    case CrashKind::kWorker: {
      const UniqueFile worker(
          CreateThread(nullptr, 0, CrashingWorker, nullptr, 0, nullptr));
      if (worker) WaitForSingleObject(worker.get(), INFINITE);
      break;
    }
    case CrashKind::kStack:
      RecurseUntilTheStackOverflows(0);
      break;
    case CrashKind::kDivide:
      DivideByZero();
      break;
    case CrashKind::kAbort:
      std::abort();
    case CrashKind::kTerminate:
      std::terminate();
    case CrashKind::kHeapLock:
      WriteWhileHoldingTheHeapLock();
      break;
    case CrashKind::kLoaderLock:
      WriteWhileHoldingTheLoaderLock();
      break;
    case CrashKind::kAtExit:
      break;  // not a crash now (ArmCrashAtExit)
  }
  // Only when a fault did not end the program, which it always does.
  std::abort();
}

}  // namespace velko_engine
