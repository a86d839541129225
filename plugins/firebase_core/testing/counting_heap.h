// A global operator new and delete that count the heap in use.
//
// Linking counting_heap.cc into a test binary replaces the global allocation
// functions (all of the unaligned forms) for the whole program, so every
// container and every library in it is counted. Counting is not thread-safe:
// use it in single-threaded test binaries only.
//
// Example:
//   velko_test::ResetHeapPeak();
//   const size_t before = velko_test::HeapInUse();
//   DoWork();
//   EXPECT_LE(velko_test::HeapPeak() - before, 4096u);
#pragma once

#include <cstddef>

namespace velko_test {

// Bytes requested through operator new and not yet deleted.
size_t HeapInUse();
// The highest HeapInUse() since the last ResetHeapPeak().
size_t HeapPeak();
// Starts a new peak from the bytes in use now.
void ResetHeapPeak();

}  // namespace velko_test
