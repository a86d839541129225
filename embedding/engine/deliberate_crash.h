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
#pragma once

#include "channel_script.h"

namespace velko_engine {

[[noreturn]] void CrashOnPurpose(CrashKind kind);

}  // namespace velko_engine
