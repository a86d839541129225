// The project's codecs against msgpack-c on the same values, in one binary.
//
// The value is the plugin's options record with its 14 fields (six texts,
// eight absent), as an EncodableValue tree:
//  * the standard codec encodes and decodes its list form;
//  * the plugin codec encodes and decodes the record itself (type 129);
//  * msgpack-c (Debian's libmsgpack-dev, its C API) packs the same list form
//    into a fresh buffer, and unpacks it back into an EncodableValue tree
//    (msgpack_adaptor.h), so that every contender starts and ends with the
//    same tree and a fresh buffer per message.
// The ratios at the end are the targets: the standard codec against msgpack-c,
// and the plugin codec against the standard codec.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "flutter/encodable_value.h"
#include "flutter/standard_message_codec.h"
#include "msgpack_adaptor.h"
#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"
#include "ratio_reporter.h"
#include "typical_options.h"

namespace {

using flutter::EncodableValue;

const EncodableValue& RecordAsList() {
  static const EncodableValue* const value =
      new EncodableValue(TypicalOptions().ToEncodableList());
  return *value;
}

const EncodableValue& RecordAsCustomValue() {
  static const EncodableValue* const value =
      new EncodableValue(flutter::CustomEncodableValue(TypicalOptions()));
  return *value;
}

void Encode(benchmark::State& state, const flutter::StandardMessageCodec& codec,
            const EncodableValue& value) {
  for (auto _ : state) {
    std::unique_ptr<std::vector<uint8_t>> bytes = codec.EncodeMessage(value);
    benchmark::DoNotOptimize(bytes->data());
  }
}

void Decode(benchmark::State& state, const flutter::StandardMessageCodec& codec,
            const EncodableValue& value) {
  const std::unique_ptr<std::vector<uint8_t>> bytes =
      codec.EncodeMessage(value);
  for (auto _ : state) {
    std::unique_ptr<EncodableValue> decoded = codec.DecodeMessage(*bytes);
    if (!decoded) state.SkipWithError("message did not decode");
    benchmark::DoNotOptimize(decoded.get());
  }
}

void BM_StandardEncodeRecord(benchmark::State& state) {
  Encode(state, flutter::StandardMessageCodec::GetInstance(), RecordAsList());
}
BENCHMARK(BM_StandardEncodeRecord);

void BM_StandardDecodeRecord(benchmark::State& state) {
  Decode(state, flutter::StandardMessageCodec::GetInstance(), RecordAsList());
}
BENCHMARK(BM_StandardDecodeRecord);

void BM_PluginEncodeRecord(benchmark::State& state) {
  Encode(state, firebase_core::GetCodec(), RecordAsCustomValue());
}
BENCHMARK(BM_PluginEncodeRecord);

void BM_PluginDecodeRecord(benchmark::State& state) {
  Decode(state, firebase_core::GetCodec(), RecordAsCustomValue());
}
BENCHMARK(BM_PluginDecodeRecord);

void BM_MsgpackPackRecord(benchmark::State& state) {
  for (auto _ : state) {
    velko_bench::MsgpackBuffer buffer;
    velko_bench::MsgpackPack(RecordAsList(), &buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_MsgpackPackRecord);

void BM_MsgpackUnpackRecord(benchmark::State& state) {
  velko_bench::MsgpackBuffer buffer;
  velko_bench::MsgpackPack(RecordAsList(), &buffer);
  if (velko_bench::MsgpackUnpack(buffer.data(), buffer.size()) !=
      RecordAsList()) {
    state.SkipWithError("msgpack round trip differs");
  }
  for (auto _ : state) {
    std::unique_ptr<EncodableValue> decoded =
        velko_bench::MsgpackUnpackMessage(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(decoded.get());
  }
}
BENCHMARK(BM_MsgpackUnpackRecord);

}  // namespace

int main(int argc, char** argv) {
  return velko_bench::RunBenchmarksWithRatios(
      argc, argv,
      {{"BM_StandardEncodeRecord", "BM_MsgpackPackRecord"},
       {"BM_StandardDecodeRecord", "BM_MsgpackUnpackRecord"},
       {"BM_PluginEncodeRecord", "BM_StandardEncodeRecord"},
       {"BM_PluginDecodeRecord", "BM_StandardDecodeRecord"},
       {"BM_PluginEncodeRecord", "BM_MsgpackPackRecord"},
       {"BM_PluginDecodeRecord", "BM_MsgpackUnpackRecord"}});
}
