#include <time.h>

#include "firebase/platform/tick_count.h"

namespace firebase {

uint64_t TickCountMs() {
  timespec now{};
  // CLOCK_MONOTONIC cannot fail with a valid pointer on any system we build
  // for.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace firebase
