// The standard codec on a large message: encoding and decoding a 1 MiB string,
// each against a plain memcpy of the same byte count (the floor no codec can
// beat), with the ratios printed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flutter/encodable_value.h"
#include "flutter/standard_message_codec.h"
#include "ratio_reporter.h"

namespace {

constexpr int64_t kSize = 1 << 20;

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> source(state.range(0), 'x');
  std::vector<uint8_t> target(state.range(0));
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(kSize);

void BM_EncodeString(benchmark::State& state) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  const flutter::EncodableValue value(std::string(state.range(0), 'x'));
  for (auto _ : state) {
    std::unique_ptr<std::vector<uint8_t>> bytes = codec.EncodeMessage(value);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeString)->Arg(kSize);

void BM_DecodeString(benchmark::State& state) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  const std::unique_ptr<std::vector<uint8_t>> bytes = codec.EncodeMessage(
      flutter::EncodableValue(std::string(state.range(0), 'x')));
  for (auto _ : state) {
    std::unique_ptr<flutter::EncodableValue> value =
        codec.DecodeMessage(*bytes);
    benchmark::DoNotOptimize(value.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeString)->Arg(kSize);

}  // namespace

int main(int argc, char** argv) {
  return velko_bench::RunBenchmarksWithRatios(
      argc, argv,
      {{"BM_EncodeString/1048576", "BM_Memcpy/1048576"},
       {"BM_DecodeString/1048576", "BM_Memcpy/1048576"}});
}
