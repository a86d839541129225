// Benchmarks that report how they compare with a floor measured in the same
// run.
//
// RunBenchmarksWithRatios() runs the registered benchmarks with the usual
// console table and then prints one line per pair,
//   ratio BM_Encode/1048576 / BM_Memcpy/1048576 = 3.21
// the CPU time of the first benchmark divided by that of the second, so a
// figure never depends on how fast the machine of the day is. With
// --benchmark_repetitions the medians are divided (a repetition slowed by a
// neighbour moves a median least), otherwise the means of the runs.
// CPU time rather than wall time: the build machines are shared, and wall time
// then mostly measures the neighbours.
//
// Example:
//   int main(int argc, char** argv) {
//     return velko_bench::RunBenchmarksWithRatios(
//         argc, argv, {{"BM_Encode/1048576", "BM_Memcpy/1048576"}});
//   }
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velko_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::vector<std::pair<std::string, std::string>> pairs,
                OutputOptions options)
      : ConsoleReporter(options), pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          medians_[run.run_name.str()] = run.GetAdjustedCPUTime();
        }
        continue;
      }
      Totals& totals = totals_[run.benchmark_name()];
      totals.sum += run.GetAdjustedCPUTime();
      totals.count += 1;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, floor] : pairs_) {
      const double a = Time(measured);
      const double b = Time(floor);
      if (a <= 0 || b <= 0) continue;  // filtered out or failed
      std::printf("ratio %s / %s = %.2f\n", measured.c_str(), floor.c_str(),
                  a / b);
    }
    std::fflush(stdout);
  }

 private:
  // The median CPU time of `name`, else its mean, else 0 when it did not run.
  double Time(const std::string& name) const {
    if (const auto median = medians_.find(name); median != medians_.end()) {
      return median->second;
    }
    const auto totals = totals_.find(name);
    if (totals == totals_.end() || totals->second.count == 0) return 0;
    return totals->second.sum / totals->second.count;
  }

  struct Totals {
    double sum = 0;
    int count = 0;
  };
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, Totals> totals_;
  std::map<std::string, double> medians_;
};

inline int RunBenchmarksWithRatios(
    int argc, char** argv,
    std::vector<std::pair<std::string, std::string>> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colours only on a terminal, so captured output greps cleanly.
  RatioReporter reporter(std::move(pairs),
                         isatty(STDOUT_FILENO)
                             ? benchmark::ConsoleReporter::OO_Defaults
                             : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace velko_bench
