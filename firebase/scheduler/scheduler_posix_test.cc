// A scheduler whose worker thread cannot be started. glibc lets a test make
// every new thread fail by asking for an impossible default stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "firebase/log/log.h"
#include "firebase/scheduler/scheduler.h"

namespace firebase {
namespace scheduler {
namespace {

#if defined(__GLIBC__)

// Makes threads created without attributes fail while it lives.
class ImpossibleThreadStacks {
 public:
  ImpossibleThreadStacks() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // More than the whole address space: mapping the stack must fail.
    active_ = pthread_attr_setstacksize(&huge, size_t{1} << 50) == 0 &&
              pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~ImpossibleThreadStacks() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  bool active() const { return active_; }

 private:
  pthread_attr_t saved_;
  bool active_ = false;
};

std::atomic<int> errors{0};
void CountErrors(LogLevel level, const char*, void*) {
  if (level == kLogLevelError) ++errors;
}

TEST(SchedulerPosixTest, FailedThreadStartLeavesTheSchedulerUsable) {
  Scheduler scheduler;
  std::atomic<int> runs{0};
  RequestHandle handle;
  LogSetCallback(CountErrors, nullptr);
  {
    ImpossibleThreadStacks no_threads;
    if (no_threads.active()) handle = scheduler.Schedule([&] { ++runs; });
  }
  LogSetCallback(nullptr, nullptr);
  if (handle.IsValid()) {
    // Some runtimes (sanitizers) choose their own stack size and start it
    // anyway.
    GTEST_SKIP() << "thread creation could not be made to fail here";
  }
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(handle.Cancel());

  // Nothing was left queued or locked: the next request starts the worker and
  // runs, and the failed one never does.
  std::atomic<bool> ran{false};
  scheduler.Schedule([&] { ran = true; });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ran && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(runs, 0);
}

#endif  // defined(__GLIBC__)

}  // namespace
}  // namespace scheduler
}  // namespace firebase
