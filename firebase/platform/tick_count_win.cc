/*
 * Forwards the system's 64-bit uptime, avoiding the 49.7-day wrap of 32-bit milliseconds.
 */
#include <windows.h>

#include "firebase/platform/tick_count.h"

namespace firebase {

uint64_t TickCountMs() { return GetTickCount64(); }

}  // namespace firebase
