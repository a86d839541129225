// The memory property of the codec fuzz targets: one decode may take at most
// kBytesPerInputByte heap bytes per input byte, plus a small constant.
//
// The densest legitimate message, a list of nulls, costs one 56-byte value per
// byte, so anything well above that is an amplification the fuzzer should
// report (the unit test decode_memory_test explains the same bound). The heap
// is watched through the sanitizer allocator's hooks, so every allocation
// counts, whichever library makes it.
//
// Example:
//   velko_fuzz::DecodeHeapBound bound(size);
//   auto value = codec.DecodeMessage(data, size);
//   bound.Check();  // aborts with a report when the peak was too high
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velko_fuzz {

constexpr size_t kBytesPerInputByte = 64;
constexpr size_t kConstantBytes = 4096;

class DecodeHeapBound {
 public:
  explicit DecodeHeapBound(size_t input_size) : input_size_(input_size) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    if (!installed) {
      std::fprintf(stderr, "cannot install the allocator hooks\n");
      std::abort();
    }
    State& state = Get();
    state.in_use = 0;
    state.peak = 0;
    state.watching = true;
  }

  ~DecodeHeapBound() { Get().watching = false; }

  DecodeHeapBound(const DecodeHeapBound&) = delete;
  DecodeHeapBound& operator=(const DecodeHeapBound&) = delete;

  // Ends the watch and aborts when the peak passed the bound.
  void Check() {
    State& state = Get();
    state.watching = false;
    const int64_t limit =
        static_cast<int64_t>(kBytesPerInputByte * input_size_ + kConstantBytes);
    if (state.peak > limit) {
      std::fprintf(stderr,
                   "decoding %zu bytes took %lld heap bytes at its peak "
                   "(limit %lld)\n",
                   input_size_, static_cast<long long>(state.peak),
                   static_cast<long long>(limit));
      std::abort();
    }
  }

 private:
  struct State {
    bool watching = false;
    int64_t in_use = 0;  // may dip below 0 when older blocks are freed
    int64_t peak = 0;
  };

  static State& Get() {
    static State state;
    return state;
  }

  static void OnMalloc(const volatile void*, size_t size) {
    State& state = Get();
    if (!state.watching) return;
    state.in_use += static_cast<int64_t>(size);
    if (state.in_use > state.peak) state.peak = state.in_use;
  }

  static void OnFree(const volatile void* pointer) {
    State& state = Get();
    if (!state.watching || pointer == nullptr) return;
    state.in_use -=
        static_cast<int64_t>(__sanitizer_get_allocated_size(pointer));
  }

  const size_t input_size_;
};

}  // namespace velko_fuzz
