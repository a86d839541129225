// What a heartbeat costs.
//
// BM_HeartbeatCycle: one heartbeat on a file holding 10 user agents with 30
// dates each, every run on a new day, so each one reads, decides and rewrites
// the file (atomically: temporary file, flush, rename), run on the controller's
// worker. BM_WriteAndRename: the floor, a plain atomic replace of a file with
// the same number of bytes. The ratio of the two is printed at the end.
//
// BM_AppCreate: App::Create of a new app on the creating thread, including the
// heartbeat controller's construction (folder and empty file) and queueing of
// the first heartbeat, which then runs on its worker.
//
// Files go to a temporary folder ($XDG_DATA_HOME) on the same disk as /tmp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/std_mutex.h"
#include "firebase/app/app.h"
#include "firebase/app/library_registry.h"
#include "firebase/heartbeat/date_provider.h"
#include "firebase/heartbeat/heartbeat_controller.h"
#include "firebase/heartbeat/heartbeat_storage.h"
#include "firebase/platform/file_access.h"
#include "firebase/platform/testing/scoped_app_data.h"

namespace firebase {
namespace heartbeat {
namespace {

// A new day on every call.
class NextDayProvider : public DateProvider {
 public:
  std::string GetDate() const override {
    velko::StdMutexLock lock(mutex_);
    return FormatDate(static_cast<int64_t>(++day_) * 86400);
  }

 private:
  mutable velko::StdMutex mutex_;
  mutable int day_ VELKO_GUARDED_BY(mutex_) = 20000;  // 2024-10-04.
};

// 10 agents, one of them the current user agent, with 30 dates each.
StoredHeartbeats TenAgentsThirtyDates() {
  StoredHeartbeats log;
  log.last_date = FormatDate(19999 * 86400);
  for (int agent = 0; agent < 10; ++agent) {
    const std::string name =
        agent == 0
            ? GetUserAgent()
            : "fire-cpp/12." + std::to_string(agent) + ".0 other-lib/1.0";
    std::vector<std::string>& dates = log.dates_by_agent[name];
    for (int day = 0; day < 30; ++day) {
      dates.push_back(FormatDate((19970 + day) * int64_t{86400}));
    }
  }
  return log;
}

class SilentLogger : public LoggerBase {
 public:
  void SetLogLevel(LogLevel) override {}
  LogLevel GetLogLevel() const override { return kLogLevelVerbose; }
  void LogMessageImplV(LogLevel, const char*, va_list) const override {}
};

testing::ScopedAppData& Data() {
  static testing::ScopedAppData* data = new testing::ScopedAppData();
  return *data;
}

void BM_HeartbeatCycle(benchmark::State& state) {
  Data();
  RegisterLibrary("velko-benchmark", "1.0");
  SilentLogger sink;
  Logger logger(&sink, kLogLevelVerbose);
  NextDayProvider days;
  HeartbeatController controller("com.example.benchmark", logger, days);
  HeartbeatStorage storage("com.example.benchmark", logger);
  if (!storage.Write(TenAgentsThirtyDates())) {
    state.SkipWithError("cannot write the heartbeat file");
    return;
  }
  for (auto _ : state) {
    const scheduler::RequestHandle handle = controller.QueueHeartbeat();
    while (!handle.IsTriggered()) std::this_thread::yield();
  }
  StoredHeartbeats log;
  storage.Read(&log);
  state.counters["file_bytes"] =
      static_cast<double>(SerializeStoredHeartbeats(log).size());
  if (log.dates_by_agent.size() != 10 ||
      log.dates_by_agent[GetUserAgent()].size() != 30) {
    state.SkipWithError("the heartbeat did not keep 10 x 30 dates");
  }
}
BENCHMARK(BM_HeartbeatCycle)->Unit(benchmark::kMicrosecond);

void BM_WriteAndRename(benchmark::State& state) {
  const std::string bytes = SerializeStoredHeartbeats(TenAgentsThirtyDates());
  const NativeString path =
      Utf8ToNative(AppDataDir("firebase-heartbeat", true) + "/floor");
  for (auto _ : state) {
    if (ReplaceFileAtomically(path, bytes.data(), bytes.size()) !=
        ReplaceResult::kOk) {
      state.SkipWithError("cannot replace the file");
      break;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_WriteAndRename)->Unit(benchmark::kMicrosecond);

void BM_AppCreate(benchmark::State& state) {
  Data();
  AppOptions options;
  options.set_app_id("1:123:android:abc");
  options.set_api_key("key");
  options.set_project_id("velko-benchmark");
  // Every app lives (with its worker thread) until the process ends, so the
  // number of runs is bounded.
  int next = 0;
  for (auto _ : state) {
    const std::string name = "benchmark_app_" + std::to_string(next++);
    if (App::Create(options, name) == nullptr) {
      state.SkipWithError("App::Create failed");
      break;
    }
  }
}
BENCHMARK(BM_AppCreate)->Unit(benchmark::kMicrosecond)->Iterations(300);

// Prints the runs as usual and remembers each one's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        seconds_[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }
  double Get(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace heartbeat
}  // namespace firebase

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  firebase::LogSetLevel(firebase::kLogLevelError);
  firebase::heartbeat::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double cycle = reporter.Get("BM_HeartbeatCycle");
  const double floor = reporter.Get("BM_WriteAndRename");
  if (cycle > 0 && floor > 0) {
    std::printf("heartbeat cycle / plain write-and-rename: %.2f\n",
                cycle / floor);
  }
  benchmark::Shutdown();
  return 0;
}
