// TickCountMs: the monotonic clock of the app layer.
//
// Milliseconds since an arbitrary fixed point (on Windows the system start, the
// value of GetTickCount64; elsewhere CLOCK_MONOTONIC). It never goes backwards
// and does not follow changes of the wall clock, so it is the right measure for
// delays and intervals:
//
//   const uint64_t due = TickCountMs() + delay_ms;
//   ...
//   if (TickCountMs() >= due) RunIt();
#ifndef FIREBASE_PLATFORM_TICK_COUNT_H_
#define FIREBASE_PLATFORM_TICK_COUNT_H_

#include <cstdint>

namespace firebase {

uint64_t TickCountMs();

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_TICK_COUNT_H_
