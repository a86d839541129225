/*
 * Replaces the global operator new and delete with versions that go through malloc and free and
 * keep a running total of the bytes requested. Allocation stores the size in front of the block
 * and raises the total, and CountedFree() reads it back to lower the total. The plain and nothrow
 * forms differ only in how they report failure.
 */
#include "plugins/firebase_core/testing/counting_heap.h"

#include <cstdlib>
#include <new>

namespace velko_test {
namespace {

size_t g_in_use = 0;
size_t g_peak = 0;

// Each block carries its size in a header of 16 bytes (keeping the alignment
// that operator new promises), so that delete knows what to take off.
constexpr size_t kHeader = 16;

// A request for 100 bytes takes 116 from malloc, adds 100 to the total and returns the address 16
// bytes into the block. A failed request leaves both counters unchanged.
void* CountedAllocate(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = size;
  g_in_use += size;
  if (g_in_use > g_peak) g_peak = g_in_use;
  return static_cast<char*>(block) + kHeader;
}

}  // namespace

// Deleting null is legal and has no header to read, hence the early return.
void CountedFree(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  // The size has to be read before free() releases the header.
  g_in_use -= *static_cast<size_t*>(block);
  std::free(block);
}

void* CountedNew(size_t size) {
  void* pointer = CountedAllocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void* CountedNewNoThrow(size_t size) noexcept { return CountedAllocate(size); }

size_t HeapInUse() { return g_in_use; }
size_t HeapPeak() { return g_peak; }
void ResetHeapPeak() { g_peak = g_in_use; }

}  // namespace velko_test

void* operator new(size_t size) { return velko_test::CountedNew(size); }
void* operator new[](size_t size) { return velko_test::CountedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return velko_test::CountedNewNoThrow(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return velko_test::CountedNewNoThrow(size);
}
void operator delete(void* pointer) noexcept {
  velko_test::CountedFree(pointer);
}
void operator delete[](void* pointer) noexcept {
  velko_test::CountedFree(pointer);
}
// The size argument is ignored, since the header already holds it.
void operator delete(void* pointer, size_t) noexcept {
  velko_test::CountedFree(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
  velko_test::CountedFree(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  velko_test::CountedFree(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  velko_test::CountedFree(pointer);
}
