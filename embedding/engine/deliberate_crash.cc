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
volatile bool g_keep_recursing = true;

__attribute__((noinline)) void WriteThroughNullPointer() {
  *g_null_pointer = 42;
}

__attribute__((noinline)) int DivideByZero(int dividend) {
  return dividend / g_zero;
}

// Each call keeps a page of its frame in use, so the stack's end comes soon.
__attribute__((noinline)) int RecurseUntilTheStackOverflows(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[sizeof(frame) - 1] = frame[0];
  if (!g_keep_recursing) return frame[0];
  return RecurseUntilTheStackOverflows(depth + 1) + frame[sizeof(frame) - 1];
}

DWORD WINAPI CrashingWorker(void* /*unused*/) {
  WriteThroughNullPointer();
  return 0;
}

}  // namespace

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
      DivideByZero(1);
      break;
    case CrashKind::kAbort:
      std::abort();
    case CrashKind::kTerminate:
      std::terminate();
  }
  // Only when a fault did not end the program, which it always does.
  std::abort();
}

}  // namespace velko_engine
