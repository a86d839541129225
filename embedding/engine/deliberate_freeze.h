// Blocks the UI thread on purpose, for the `freeze` step of the Dart-side
// script: tests use it to see what a window that stops responding leaves
// behind. The thread takes no message meanwhile, as in a long computation or
// a wait on a lock, and goes on afterwards as if nothing happened.
//
// The wait happens in a function of its own, kept out of line, so that a
// symbolized stack of the UI thread names it:
//
//   FreezeOnPurpose(6000);  // returns after six seconds
#pragma once

#include <cstdint>

namespace velko_engine {

void FreezeOnPurpose(uint32_t milliseconds);

}  // namespace velko_engine
