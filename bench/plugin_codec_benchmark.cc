// The plugin codec on the plugin's own messages: encoding and decoding one
// options record and an initializeCore reply listing 100 apps, each against a
// plain memcpy of the same byte count, with the ratios printed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flutter/encodable_value.h"
#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/core_initialize_response.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"
#include "ratio_reporter.h"
#include "typical_options.h"

namespace {

using firebase_core::CoreInitializeResponse;
using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableValue;

EncodableValue OptionsRecord() {
  return EncodableValue(CustomEncodableValue(TypicalOptions()));
}

// The reply of initializeCore: [[response, response, ...]].
EncodableValue InitializeCoreReply(int apps) {
  EncodableList list;
  for (int i = 0; i < apps; ++i) {
    list.emplace_back(CustomEncodableValue(
        CoreInitializeResponse("app-" + std::to_string(i), TypicalOptions(),
                               flutter::EncodableMap{})));
  }
  return EncodableValue(EncodableList{EncodableValue(std::move(list))});
}

size_t EncodedSize(const EncodableValue& value) {
  return firebase_core::GetCodec().EncodeMessage(value)->size();
}

void Memcpy(benchmark::State& state, size_t size) {
  const std::vector<uint8_t> source(size, 'x');
  std::vector<uint8_t> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void Encode(benchmark::State& state, const EncodableValue& value) {
  const auto& codec = firebase_core::GetCodec();
  size_t size = 0;
  for (auto _ : state) {
    std::unique_ptr<std::vector<uint8_t>> bytes = codec.EncodeMessage(value);
    benchmark::DoNotOptimize(bytes->data());
    size = bytes->size();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void Decode(benchmark::State& state, const EncodableValue& value) {
  const auto& codec = firebase_core::GetCodec();
  const std::unique_ptr<std::vector<uint8_t>> bytes =
      codec.EncodeMessage(value);
  for (auto _ : state) {
    std::unique_ptr<EncodableValue> decoded = codec.DecodeMessage(*bytes);
    if (!decoded) state.SkipWithError("message did not decode");
    benchmark::DoNotOptimize(decoded.get());
  }
  state.SetBytesProcessed(state.iterations() * bytes->size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::pair<std::string, EncodableValue> kMessages[] = {
      {"OptionsRecord", OptionsRecord()},
      {"InitializeCoreReply100", InitializeCoreReply(100)},
  };
  for (const auto& [name, value] : kMessages) {
    const size_t size = EncodedSize(value);
    const std::string memcpy_name = "BM_Memcpy/" + std::to_string(size);
    benchmark::RegisterBenchmark(memcpy_name.c_str(), Memcpy, size);
    for (const char* operation : {"Encode", "Decode"}) {
      const std::string bench_name = "BM_" + std::string(operation) + name;
      if (operation[0] == 'E') {
        benchmark::RegisterBenchmark(bench_name.c_str(), Encode, value);
      } else {
        benchmark::RegisterBenchmark(bench_name.c_str(), Decode, value);
      }
      pairs.emplace_back(bench_name, memcpy_name);
    }
  }
  return velko_bench::RunBenchmarksWithRatios(argc, argv, std::move(pairs));
}
