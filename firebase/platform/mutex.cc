// The part of Mutex shared by both platforms: reporting a failed wait.
#include "firebase/platform/mutex.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace firebase {
namespace internal {
namespace {

[[noreturn]] void ReportToStandardErrorAndAbort(const char* assertion) {
  std::fprintf(stderr, "ASSERT: %s\n", assertion);
  std::fflush(stderr);
  std::abort();
}

std::atomic<FailedMutexWaitReporter> g_reporter{nullptr};

}  // namespace

void SetFailedMutexWaitReporter(FailedMutexWaitReporter reporter) {
  g_reporter.store(reporter);
}

void ReportFailedMutexWait() {
  static constexpr char kText[] = "ret == ((((DWORD )0x00000000L) ) + 0 )";
  // The logging reporter takes the log mutex. If that very mutex is the one
  // failing, the report would fail again without end: the second failure on
  // this thread writes the text to standard error and ends the process instead.
  static thread_local bool reporting = false;
  const FailedMutexWaitReporter reporter = g_reporter.load();
  if (reporting || reporter == nullptr) ReportToStandardErrorAndAbort(kText);
  reporting = true;
  reporter(kText);
  reporting = false;
}

}  // namespace internal
}  // namespace firebase
