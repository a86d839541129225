#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Round after round, the UI thread takes a message and holds it until the
// watcher has seen it at work; the watcher parks whenever the thread waits.
// A wake lost between the two would leave the watcher asleep through the
// message: the round then times out instead of being seen.
TEST(UiActivityTest, NoWakeIsLostBetweenTwoThreads) {
  constexpr int kRounds = 20000;
  constexpr auto kPatience = std::chrono::seconds(10);
  UiActivity activity;
  std::mutex mutex;
  std::condition_variable changed;
  int wakes = 0;  // the UI thread's wakes of the watcher
  int taken = 0;  // the round the UI thread works on
  int seen = 0;   // the last round the watcher saw at work
  bool stuck = false;
  std::thread ui([&] {
    for (int round = 1; round <= kRounds; ++round) {
      const bool wake = activity.Take();
      std::unique_lock<std::mutex> lock(mutex);
      if (wake) ++wakes;
      taken = round;
      changed.notify_all();
      if (!changed.wait_for(lock, kPatience, [&] { return seen == round; })) {
        stuck = true;
        changed.notify_all();
        return;
      }
      lock.unlock();
      activity.Finish();
    }
  });
  int slept = 0;
  while (seen < kRounds && !stuck) {
    if (activity.ParkUnlessBusy()) {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, kPatience,
                            [&] { return wakes > slept || stuck; })) {
        stuck = true;  // asleep through a message
      }
      ++slept;
      continue;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (taken > seen) {
      seen = taken;
      changed.notify_all();
    }
  }
  ui.join();
  EXPECT_FALSE(stuck) << "a wake was lost after " << seen << " rounds";
  EXPECT_EQ(seen, kRounds);
}

}  // namespace
