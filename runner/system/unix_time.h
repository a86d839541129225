#pragma once

#include <cstdint>

// Seconds since 1970 (UTC), now.
int64_t UnixTimeNow();
