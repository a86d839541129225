#include "deliberate_freeze.h"

#include <windows.h>

namespace velko_engine {

// Out of line and never folded into its caller: the frame that a hang
// report's UI thread stack shows.
__attribute__((noinline)) void FreezeOnPurpose(uint32_t milliseconds) {
  Sleep(milliseconds);
  // Keeps this frame from becoming a tail call, which would leave the stack
  // without it.
  asm volatile("" ::: "memory");
}

}  // namespace velko_engine
