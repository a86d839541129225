#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runner/crash/hang/hang_threshold.h"
#include "runner/crash/hang/ui_activity.h"

namespace {

TEST(HangThresholdTest, TakesAWellFormedValueInRangeElseTheBuiltOne) {
  const struct {
    const char* value;
    uint32_t want;
  } cases[] = {
      {nullptr, 5000},  {"", 5000},         {"2000", 2000},
      {"1000", 1000},   {"600000", 600000}, {"999", 5000},
      {"600001", 5000}, {"0002000", 5000},  {"2000ms", 5000},
      {"-2000", 5000},  {" 2000", 5000},    {"99999999999999", 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseHangThreshold(c.value, 5000), c.want)
        << (c.value ? c.value : "(none)");
  }
}

TEST(UiActivityTest, TheWatcherSleepsOnlyWhileTheThreadWaitsForMessages) {
  UiActivity activity;
  EXPECT_TRUE(activity.ParkUnlessBusy());   // waiting for messages: sleep
  EXPECT_TRUE(activity.Take());             // a message: wake the watcher
  EXPECT_FALSE(activity.Take());            // woken already
  EXPECT_FALSE(activity.ParkUnlessBusy());  // at work: probe, do not sleep
  EXPECT_FALSE(activity.Take());            // the watcher did not park
  activity.Finish();
  EXPECT_TRUE(activity.ParkUnlessBusy());
}

// The UI thread takes and finishes messages while the watcher parks and is
// woken: every park that chose to sleep is woken, so the watcher never
// sleeps through the thread's work.
TEST(UiActivityTest, NoWakeIsLostBetweenTwoThreads) {
  UiActivity activity;
  std::mutex mutex;
  std::condition_variable woken_signal;
  int wakes = 0;
  std::atomic<bool> done{false};
  std::thread ui([&] {
    for (int i = 0; i < 200000; ++i) {
      if (activity.Take()) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++wakes;
        woken_signal.notify_one();
      }
      activity.Finish();
    }
    // A last message taken and never finished: the watcher must see it.
    if (activity.Take()) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++wakes;
      woken_signal.notify_one();
    }
    done.store(true);
  });
  int sleeps = 0;
  for (;;) {
    if (activity.ParkUnlessBusy()) {
      std::unique_lock<std::mutex> lock(mutex);
      woken_signal.wait(lock, [&] { return wakes > sleeps; });
      ++sleeps;
    } else if (done.load()) {
      break;  // at work for good, and the watcher knows it
    }
  }
  ui.join();
  EXPECT_EQ(sleeps, wakes);
}

}  // namespace
