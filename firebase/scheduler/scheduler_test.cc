#include "firebase/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/std_mutex.h"
#include "firebase/platform/tick_count.h"

#if defined(__linux__)
#include <dirent.h>
#endif

namespace firebase {
namespace scheduler {
namespace {

using std::chrono::milliseconds;

// Generous bound for "promptly" and for waiting on work that should run at
// once: far above any scheduling delay, far below the hour-long requests it is
// compared to.
constexpr auto kPatience = std::chrono::seconds(10);

// Records the order in which callbacks ran, and lets a test wait for a count.
class RunLog {
 public:
  void Add(int value) {
    velko::StdMutexLock lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  bool WaitForCount(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    velko::StdMutexLock lock(mutex_);
    while (values_.size() < count) {
      if (lock.WaitUntil(changed_, deadline) == std::cv_status::timeout) {
        return values_.size() >= count;
      }
    }
    return true;
  }
  std::vector<int> values() {
    velko::StdMutexLock lock(mutex_);
    return values_;
  }

 private:
  velko::StdMutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_ VELKO_GUARDED_BY(mutex_);
};

// Holds the worker inside a callback until Open is called.
class Gate {
 public:
  void Open() {
    velko::StdMutexLock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    velko::StdMutexLock lock(mutex_);
    while (!open_) lock.Wait(changed_);
  }

 private:
  velko::StdMutex mutex_;
  std::condition_variable changed_;
  bool open_ VELKO_GUARDED_BY(mutex_) = false;
};

// What a DestructionFlag saw. Shared with the scheduler's callbacks, so that
// a worker left behind by a shutdown that never returned still writes to live
// memory.
struct Tally {
  std::atomic<int> runs{0};
  std::atomic<bool> destroyed{false};
};

// A callback that notes its own destruction, to see that a request was dropped.
class DestructionFlag : public callback::Callback {
 public:
  explicit DestructionFlag(std::shared_ptr<Tally> tally)
      : tally_(std::move(tally)) {}
  ~DestructionFlag() override { tally_->destroyed = true; }
  void Run() override { ++tally_->runs; }

 private:
  const std::shared_ptr<Tally> tally_;
};

// Destroys `scheduler` on a thread of its own, after `before_shutdown`, and
// tells whether that finished within kPatience. A shutdown that never returns
// fails the test at once instead of hanging it: the stuck thread is left
// behind with the scheduler, which is why callbacks of these tests share what
// they touch.
::testing::AssertionResult ShutsDownPromptly(
    std::unique_ptr<Scheduler> scheduler,
    std::function<void()> before_shutdown = [] {}) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread destroyer(
      [scheduler = std::move(scheduler), finished, before_shutdown]() mutable {
        before_shutdown();
        scheduler.reset();
        finished->set_value();
      });
  if (done.wait_for(kPatience) != std::future_status::ready) {
    destroyer.detach();
    return ::testing::AssertionFailure()
           << "the scheduler's shutdown did not return within "
           << std::chrono::duration_cast<std::chrono::seconds>(kPatience)
                  .count()
           << " s";
  }
  destroyer.join();
  return ::testing::AssertionSuccess();
}

// A scheduler for a test: it ends as ShutsDownPromptly ends it, when it goes
// out of scope, and a shutdown that does not return within kPatience ends the
// test binary at once with a message, instead of hanging it until ctest's
// timeout; the worker left behind may still touch the test's locals, so the
// binary cannot go on. Declared after what its callbacks use, it ends first.
class TestScheduler {
 public:
  TestScheduler() = default;
  ~TestScheduler() {
    const ::testing::AssertionResult ended =
        ShutsDownPromptly(std::move(scheduler_));
    if (!ended) {
      std::fprintf(
          stderr, "%s: %s\n",
          ::testing::UnitTest::GetInstance()->current_test_info()->name(),
          ended.message());
      std::fflush(stderr);
      std::abort();
    }
  }
  TestScheduler(const TestScheduler&) = delete;
  TestScheduler& operator=(const TestScheduler&) = delete;

  Scheduler* operator->() { return scheduler_.get(); }
  Scheduler& operator*() { return *scheduler_; }

 private:
  std::unique_ptr<Scheduler> scheduler_ = std::make_unique<Scheduler>();
};

TEST(SchedulerTest, RunsInDueOrderThenSchedulingOrder) {
  RunLog log;
  Gate gate;
  TestScheduler scheduler;
  // Keep the worker busy so that everything below is queued before any of it
  // runs and many requests share one due millisecond. The immediate requests
  // go first: queued after the delayed ones, a slow machine could take longer
  // than the delay to queue them and so rightly run them last.
  scheduler->Schedule([&] { gate.Pass(); });
  std::vector<int> want;
  for (int i = 0; i < 50; ++i) {
    scheduler->Schedule([&log, i] { log.Add(i); });
    want.push_back(i);
  }
  scheduler->Schedule([&] { log.Add(300); }, 300);
  scheduler->Schedule([&] { log.Add(100); }, 100);
  want.push_back(100);
  want.push_back(300);
  gate.Open();
  ASSERT_TRUE(log.WaitForCount(want.size()));
  EXPECT_EQ(log.values(), want);
}

TEST(SchedulerTest, LaterDelayScheduledFirstRunsSecond) {
  RunLog log;
  TestScheduler scheduler;
  scheduler->Schedule([&] { log.Add(1); }, 100);
  scheduler->Schedule([&] { log.Add(2); }, 0);
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_EQ(log.values(), (std::vector<int>{2, 1}));
}

TEST(SchedulerTest, RepeatIsMeasuredFromTheStartOfThePreviousRun) {
  std::mutex mutex;
  std::vector<uint64_t> starts;
  std::condition_variable changed;
  TestScheduler scheduler;
  scheduler->Schedule(
      [&] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          starts.push_back(TickCountMs());
          changed.notify_all();
        }
        std::this_thread::sleep_for(milliseconds(300));
      },
      0, 1000);
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(
      changed.wait_for(lock, kPatience, [&] { return starts.size() >= 3; }));
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint64_t interval = starts[i] - starts[i - 1];
    // Never early. The callback reads the clock a little after the worker
    // took the start time, and on a loaded machine that gap alone can reach
    // tens of milliseconds; a repeat measured from anything else would be off
    // by far more.
    EXPECT_GE(interval, 950u);
    EXPECT_LT(interval, 1250u);  // Not 1300: the callback's time is not added.
  }
}

TEST(SchedulerTest, ShutdownIsPromptAndDropsQueuedWork) {
  // Shutdown finds the worker waiting for a request an hour away, or busy
  // while a request that is due already waits beside that one.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "worker busy" : "worker waiting");
    const auto due = std::make_shared<Tally>();
    const auto later = std::make_shared<Tally>();
    const auto shutting_down = std::make_shared<Gate>();
    const auto ran = std::make_shared<Gate>();
    auto scheduler = std::make_unique<Scheduler>();
    Scheduler* const raw = scheduler.get();
    if (busy) {
      // The worker is kept in a callback until the shutdown has begun, so the
      // request due beside it can only be dropped.
      scheduler->Schedule([shutting_down, raw] {
        shutting_down->Pass();
        while (!raw->shutting_down()) std::this_thread::yield();
      });
      scheduler->Schedule(std::make_unique<DestructionFlag>(due), 0, 0);
    } else {
      // Once the worker has run this, it goes back to wait for the next.
      scheduler->Schedule([ran] { ran->Open(); });
      ran->Pass();
    }
    scheduler->Schedule(std::make_unique<DestructionFlag>(later),
                        60 * 60 * 1000, 0);
    EXPECT_TRUE(ShutsDownPromptly(std::move(scheduler),
                                  [shutting_down] { shutting_down->Open(); }));
    EXPECT_EQ(later->runs, 0);
    EXPECT_TRUE(later->destroyed);
    if (busy) {
      EXPECT_EQ(due->runs, 0);
      EXPECT_TRUE(due->destroyed);
    }
  }
}

TEST(SchedulerTest, ShutdownIsPromptWhenARequestIsAlwaysDue) {
  // Each run takes longer than the interval, so the request is due again the
  // moment it finishes and the worker never waits.
  const auto runs = std::make_shared<std::atomic<int>>(0);
  auto scheduler = std::make_unique<Scheduler>();
  scheduler->Schedule(
      [runs] {
        ++*runs;
        std::this_thread::sleep_for(milliseconds(5));
      },
      0, 1);
  while (*runs < 3) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(ShutsDownPromptly(std::move(scheduler)));
}

TEST(SchedulerTest, ScheduleAfterShutdownNeverRuns) {
  std::atomic<int> runs{0};
  TestScheduler scheduler;
  scheduler->Shutdown();
  RequestHandle handle = scheduler->Schedule([&] { ++runs; });
  EXPECT_TRUE(handle.IsValid());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(runs, 0);
}

#if defined(__linux__)
// The ids of this process's threads.
std::set<int> ThreadIds() {
  std::set<int> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
  }
  closedir(dir);
  return ids;
}

// How many threads run now that did not before `before` was taken, once that
// is `expected`, or at the deadline. A thread that was just joined can still
// be listed for a moment (its joiner wakes before the kernel removes it), so
// an ended thread is waited out; a thread that runs on stays counted.
size_t NewThreadsSettlingAt(const std::set<int>& before, size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    size_t added = 0;
    for (const int id : ThreadIds()) added += before.count(id) == 0 ? 1 : 0;
    if (added == expected || std::chrono::steady_clock::now() >= deadline) {
      return added;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(SchedulerTest, StartsNoThreadUntilTheFirstRequest) {
  const std::set<int> before = ThreadIds();
  ASSERT_FALSE(before.empty());
  {
    TestScheduler idle;
    EXPECT_EQ(NewThreadsSettlingAt(before, 0), 0u);
  }
  EXPECT_EQ(NewThreadsSettlingAt(before, 0), 0u);
  RunLog log;
  TestScheduler busy;
  busy->Schedule([&] { log.Add(1); });
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(NewThreadsSettlingAt(before, 1), 1u);
}
#endif

TEST(SchedulerTest, CancelledRepeatingRequestIsDropped) {
  const auto tally = std::make_shared<Tally>();
  std::atomic<int>& runs = tally->runs;
  std::atomic<bool>& destroyed = tally->destroyed;
  TestScheduler scheduler;
  RequestHandle handle =
      scheduler->Schedule(std::make_unique<DestructionFlag>(tally), 0, 20);
  while (runs < 2) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(handle.Cancel());
  // Cancel waits for a running callback, so no run can start after it returned.
  const int runs_at_cancel = runs;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!destroyed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(destroyed);  // Skipped when it came due, then dropped.
  EXPECT_EQ(runs, runs_at_cancel);
  EXPECT_FALSE(handle.Cancel());
}

TEST(SchedulerTest, CancelReportsWhetherItChangedAnything) {
  RunLog log;
  TestScheduler scheduler;
  RequestHandle once = scheduler->Schedule([&] { log.Add(1); });
  ASSERT_TRUE(log.WaitForCount(1));
  RequestHandle pending =
      scheduler->Schedule([&] { log.Add(2); }, 60 * 60 * 1000);

  EXPECT_FALSE(RequestHandle().Cancel());  // Empty handle.
  EXPECT_TRUE(once.IsTriggered());
  EXPECT_FALSE(once.Cancel());  // A one-shot request that already ran.
  EXPECT_FALSE(pending.IsTriggered());
  EXPECT_TRUE(pending.Cancel());
  EXPECT_FALSE(pending.Cancel());  // Already cancelled.
}

TEST(SchedulerTest, CallbackMaySchedule) {
  RunLog log;
  TestScheduler scheduler;
  scheduler->Schedule([&] {
    log.Add(1);
    scheduler->Schedule([&] { log.Add(2); });
  });
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_EQ(log.values(), (std::vector<int>{1, 2}));
}

TEST(SchedulerTest, ManyThreadsScheduleAtOnce) {
  RunLog log;
  TestScheduler scheduler;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&scheduler, &log, t] {
      for (int i = 0; i < 25; ++i)
        scheduler->Schedule([&log, t] { log.Add(t); });
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(log.WaitForCount(100));
}

TEST(CallbackTest, StdFunctionRunsItsCallable) {
  int runs = 0;
  callback::CallbackStdFunction callback([&] { ++runs; });
  callback.Run();
  callback.Run();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace scheduler
}  // namespace firebase
