// The stack protector's guard value and failure functions for every Windows
// binary, in place of the compiler runtime's (libssp).
//
// Functions compiled with -fstack-protector-strong put __stack_chk_guard below
// their locals and call __stack_chk_fail when it has changed on return; the
// fortified string and memory functions (_FORTIFY_SOURCE) call __chk_fail when
// a copy would overrun its buffer. libssp seeds the guard through the
// CryptoAPI, whose first use loads a cryptographic provider: about 25 ms
// under Wine for each binary of the package, every start. The system's own
// random source (RtlGenRandom) gives the same quality for microseconds.
//
// A failed check ends the process at once with a fast fail, as a Windows
// vendor's runtime does: after a smashed stack nothing in the process is
// trusted to run, handlers included.
#include <windows.h>
// clang-format off
#include <ntsecapi.h>  // RtlGenRandom, after <windows.h>
// clang-format on

#include <cstdint>

namespace {

[[noreturn]] void FastFail(unsigned int code) {
  __asm__ volatile("int $0x29" : : "c"(code) : "memory");
  __builtin_unreachable();
}

}  // namespace

extern "C" {

// Not zero before it is seeded: a guard of zero would let a string copy's
// terminating NUL restore it.
uintptr_t __stack_chk_guard = 0x2B992DDFA23249D6ULL;

// Runs before every other constructor of the binary (priority 101 is the
// first one open to programs), so no protected function is on the stack
// while the guard changes; it must not protect its own frame for the same
// reason.
__attribute__((constructor(101), no_stack_protector)) static void
SeedStackGuard() {
  uintptr_t guard = 0;
  if (!RtlGenRandom(&guard, sizeof guard) || guard == 0) {
    // No random source: mix what differs between processes and starts, as
    // the vendor runtime's fallback does.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    guard = static_cast<uintptr_t>(counter.QuadPart) ^
            (static_cast<uintptr_t>(GetCurrentProcessId()) << 32) ^
            GetCurrentThreadId() ^ GetTickCount64() ^
            reinterpret_cast<uintptr_t>(&guard);
  }
  if (guard != 0) __stack_chk_guard = guard;
}

__attribute__((noreturn)) void __stack_chk_fail() {
  FastFail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
}

__attribute__((noreturn)) void __stack_chk_fail_local() {
  FastFail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
}

__attribute__((noreturn)) void __chk_fail() {
  FastFail(FAST_FAIL_RANGE_CHECK_FAILURE);
}

}  // extern "C"
