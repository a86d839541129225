// Crashes the program on purpose, for the `crash` step of the Dart-side
// script: tests use it to see what a crash in the field leaves behind.
//
// Each kind faults in a function of its own, kept out of line, so that a
// symbolized stack names it:
//
//   CrashOnPurpose(CrashKind::kWorker);  // never returns
//
//   access     writes through a null pointer on the calling thread
//   worker     the same on a new thread; the caller waits for the end
//   stack      recurses until the stack overflows
//   divide     divides an integer by zero
//   abort      calls abort()
//   terminate  calls std::terminate()
//   heaplock   writes through a null pointer holding the process heap's lock
//   loaderlock writes through a null pointer holding the loader lock
//   atexit     (ArmCrashAtExit) calls abort() from a static destructor of this
//              library, which runs as the process unloads it at its end
#pragma once

#include "channel_script.h"

namespace velko_engine {

// Every kind but kAtExit.
[[noreturn]] void CrashOnPurpose(CrashKind kind);

// Has the library crash at the process's end; the caller ends the program.
void ArmCrashAtExit();

}  // namespace velko_engine
