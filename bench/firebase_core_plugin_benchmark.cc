// The Firebase core plugin's two working channels, one round trip each: raw
// request bytes delivered to the registered plugin, reply bytes captured.
//
//   BM_InitializeAppRoundTrip   initializeApp of an app that already exists
//   BM_InitializeCoreRoundTrip  initializeCore listing 100 apps
//
// Each is set beside its floor, decoding the same request bytes and encoding
// the same reply with the plugin codec alone, and the ratios are printed at the
// end: what the channel frame and the app layer add to the unavoidable codec
// work.
//
// The app layer logs an error for every initializeApp of an existing name; the
// messages go to a sink that drops them, so the console does not dominate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "firebase/app/app_options.h"
#include "firebase/log/log.h"
#include "flutter/encodable_value.h"
#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/firebase_core_plugin_c_api.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"
#include "ratio_reporter.h"
#include "test_messenger.h"
#include "test_registrar.h"

namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

constexpr char kInitializeApp[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi."
    "initializeApp";
constexpr char kInitializeCore[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi."
    "initializeCore";
constexpr int kApps = 100;

void DropLogMessage(firebase::LogLevel, const char*, void*) {}

// The plugin registered on an in-memory engine, with kApps apps created. Built
// once; apps live as long as the process anyway.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture* const fixture = new Fixture;
    return *fixture;
  }

  Bytes RoundTrip(const char* channel, const Bytes& message) {
    return messenger_.Deliver(channel, message)->bytes();
  }

  const Bytes& initialize_app() const { return initialize_app_; }
  const Bytes& initialize_core() const { return initialize_core_; }

 private:
  Fixture() : registrar_(&messenger_, "FirebaseCorePluginCApi") {
    FirebaseCorePluginCApiRegisterWithRegistrar(registrar_.ref());
    firebase::LogSetCallback(&DropLogMessage, nullptr);
    const auto& codec = firebase_core::GetCodec();
    for (int i = 0; i < kApps; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "bench_%03d", i);
      firebase_core::CoreFirebaseOptions options("AIzaSyBenchmarkKey",
                                                 "1:123456789012:web:abcdef",
                                                 "123456789012", "velko-bench");
      options.set_storage_bucket("velko-bench.appspot.com");
      const auto message = codec.EncodeMessage(EncodableValue(EncodableList{
          EncodableValue(name),
          EncodableValue(CustomEncodableValue(std::move(options)))}));
      if (i == 0) initialize_app_ = *message;
      RoundTrip(kInitializeApp, *message);
    }
    initialize_core_ = Bytes{0x00};
  }

  flutter::testing::TestMessenger messenger_;
  flutter::testing::TestRegistrar registrar_;
  Bytes initialize_app_;
  Bytes initialize_core_;
};

void RoundTrip(benchmark::State& state, const char* channel,
               const Bytes& message) {
  Fixture& fixture = Fixture::Get();
  size_t reply_size = 0;
  for (auto _ : state) {
    const Bytes reply = fixture.RoundTrip(channel, message);
    reply_size = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_size);
  if (reply_size == 0) state.SkipWithError("no reply");
}

// Decoding the request and encoding the reply that the round trip produces.
void CodecFloor(benchmark::State& state, const char* channel,
                const Bytes& message) {
  const auto& codec = firebase_core::GetCodec();
  const std::unique_ptr<EncodableValue> reply =
      codec.DecodeMessage(Fixture::Get().RoundTrip(channel, message));
  for (auto _ : state) {
    std::unique_ptr<EncodableValue> request = codec.DecodeMessage(message);
    benchmark::DoNotOptimize(request.get());
    std::unique_ptr<Bytes> bytes = codec.EncodeMessage(*reply);
    benchmark::DoNotOptimize(bytes->data());
  }
}

void BM_InitializeAppRoundTrip(benchmark::State& state) {
  RoundTrip(state, kInitializeApp, Fixture::Get().initialize_app());
}
BENCHMARK(BM_InitializeAppRoundTrip);

void BM_InitializeAppCodecFloor(benchmark::State& state) {
  CodecFloor(state, kInitializeApp, Fixture::Get().initialize_app());
}
BENCHMARK(BM_InitializeAppCodecFloor);

void BM_InitializeCoreRoundTrip(benchmark::State& state) {
  RoundTrip(state, kInitializeCore, Fixture::Get().initialize_core());
}
BENCHMARK(BM_InitializeCoreRoundTrip);

void BM_InitializeCoreCodecFloor(benchmark::State& state) {
  CodecFloor(state, kInitializeCore, Fixture::Get().initialize_core());
}
BENCHMARK(BM_InitializeCoreCodecFloor);

}  // namespace

int main(int argc, char** argv) {
  // Apps write heartbeats below the user's data folder (XDG_DATA_HOME on
  // POSIX); the benchmark's go to a temporary one.
  const std::filesystem::path data_folder =
      std::filesystem::temp_directory_path() /
      ("velko_plugin_benchmark_" + std::to_string(getpid()));
  std::filesystem::create_directories(data_folder);
  setenv("XDG_DATA_HOME", data_folder.string().c_str(), 1);

  const int status = velko_bench::RunBenchmarksWithRatios(
      argc, argv,
      {{"BM_InitializeAppRoundTrip", "BM_InitializeAppCodecFloor"},
       {"BM_InitializeCoreRoundTrip", "BM_InitializeCoreCodecFloor"}});
  std::error_code ignored;
  std::filesystem::remove_all(data_folder, ignored);
  return status;
}
