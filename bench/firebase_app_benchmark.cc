// The Firebase app core on its hot and not-so-hot paths, each against a floor
// measured in the same run:
// - loading google-services JSON with one client and with 30 clients (the
//   schema is parsed on every load) against parsing the schema alone;
// - App::Create of an existing name against the plain lookup;
// - a filtered-out LogDebug against one uncontended lock and release;
// - LogInfo to a sink that drops it against formatting the same text.
#include <benchmark/benchmark.h>
#include <flatbuffers/idl.h>

#include <cstdio>
#include <string>

#include "firebase/app/app.h"
#include "firebase/app/app_options.h"
#include "firebase/log/log.h"
#include "firebase/platform/mutex.h"
#include "google_services_schema_text.h"
#include "ratio_reporter.h"

namespace {

using firebase::App;
using firebase::AppOptions;

std::string Client(int i, bool android) {
  const std::string n = std::to_string(i);
  std::string client =
      R"({"client_info": {"mobilesdk_app_id": "1:123456789012:android:)" + n +
      "\"";
  if (android) {
    client += R"(, "android_client_info": {"package_name": "com.example.app)" +
              n + "\"}";
  }
  client += R"(}, "oauth_client": [{"client_id": "id)" + n +
            R"(.apps.googleusercontent.com", "client_type": 3}],
      "api_key": [{"current_key": "AIzaSyExampleKey)" +
            n + R"("}],
      "services": {"analytics_service": {"status": 2,
                     "analytics_property": {"tracking_id": "UA-)" +
            n + R"(-1"}},
                   "appinvite_service": {"status": 1,
                     "other_platform_oauth_client": []}}})";
  return client;
}

// A google-services file with `clients` clients; only the last one names an
// Android package, so the loader walks all of them.
std::string Config(int clients) {
  std::string config = R"({"project_info": {
      "project_number": "123456789012",
      "firebase_url": "https://velko-demo.firebaseio.com",
      "project_id": "velko-demo", "storage_bucket": "velko-demo.appspot.com"},
    "client": [)";
  for (int i = 0; i < clients; ++i) {
    if (i > 0) config += ",\n";
    config += Client(i, i == clients - 1);
  }
  return config + R"(], "configuration_version": "1"})";
}

void DropMessage(firebase::LogLevel, const char*, void*) {}

void BM_ParseSchemaOnly(benchmark::State& state) {
  for (auto _ : state) {
    flatbuffers::IDLOptions options;
    options.skip_unexpected_fields_in_json = true;
    flatbuffers::Parser parser(options);
    benchmark::DoNotOptimize(parser.Parse(firebase::kGoogleServicesSchemaText));
  }
}
BENCHMARK(BM_ParseSchemaOnly);

void BM_LoadFromJsonConfig(benchmark::State& state) {
  const std::string config = Config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    AppOptions options;
    if (AppOptions::LoadFromJsonConfig(config.c_str(), &options) == nullptr) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(options);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(config.size()));
}
BENCHMARK(BM_LoadFromJsonConfig)->Arg(1)->Arg(30);

AppOptions BenchOptions() {
  AppOptions options;
  options.set_app_id("1:123456789012:android:abcdef");
  options.set_api_key("AIzaSyBenchmarkKey0123456789");
  options.set_project_id("velko-demo");
  return options;
}

// Creates "bench-app" once; later calls would log that it exists.
void EnsureBenchApp() {
  static App* const app = App::Create(BenchOptions(), "bench-app");
  benchmark::DoNotOptimize(app);
}

void BM_GetInstance(benchmark::State& state) {
  EnsureBenchApp();
  for (auto _ : state) benchmark::DoNotOptimize(App::GetInstance("bench-app"));
}
BENCHMARK(BM_GetInstance);

void BM_CreateExisting(benchmark::State& state) {
  const AppOptions options = BenchOptions();
  // Creating an existing app logs an error each time; drop it.
  EnsureBenchApp();
  firebase::LogSetCallback(DropMessage, nullptr);
  for (auto _ : state)
    benchmark::DoNotOptimize(App::Create(options, "bench-app"));
  firebase::LogSetCallback(nullptr, nullptr);
}
BENCHMARK(BM_CreateExisting);

void BM_LockRelease(benchmark::State& state) {
  firebase::Mutex mutex(firebase::Mutex::kModeRecursive);
  for (auto _ : state) {
    firebase::MutexLock lock(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LockRelease);

void BM_LogDebugFiltered(benchmark::State& state) {
  for (auto _ : state) firebase::LogDebug("heartbeat for %s on %d", "app", 42);
}
BENCHMARK(BM_LogDebugFiltered);

void BM_FormatOnly(benchmark::State& state) {
  char buffer[512];
  for (auto _ : state) {
    std::snprintf(buffer, 511, "heartbeat for %s on %d", "app", 42);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_FormatOnly);

void BM_LogInfoDropped(benchmark::State& state) {
  firebase::LogSetCallback(DropMessage, nullptr);
  for (auto _ : state) firebase::LogInfo("heartbeat for %s on %d", "app", 42);
  firebase::LogSetCallback(nullptr, nullptr);
}
BENCHMARK(BM_LogInfoDropped);

}  // namespace

int main(int argc, char** argv) {
  return velko_bench::RunBenchmarksWithRatios(
      argc, argv,
      {{"BM_LoadFromJsonConfig/1", "BM_ParseSchemaOnly"},
       {"BM_LoadFromJsonConfig/30", "BM_ParseSchemaOnly"},
       {"BM_CreateExisting", "BM_GetInstance"},
       {"BM_LogDebugFiltered", "BM_LockRelease"},
       {"BM_LogInfoDropped", "BM_FormatOnly"}});
}
