#include "firebase/platform/semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace firebase {
namespace {

TEST(SemaphoreTest, CountsPosts) {
  Semaphore semaphore(0);
  EXPECT_FALSE(semaphore.TryWait());
  semaphore.Post();
  semaphore.Post();
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(SemaphoreTest, InitialCountIsAvailable) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.TimedWait(0));
  semaphore.Wait();
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(SemaphoreTest, TimedWaitTimesOutWithoutPost) {
  Semaphore semaphore(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(semaphore.TimedWait(50));
  // Lower bound only (a loaded machine may take longer, never shorter); a
  // little slack for timers that round to their tick.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(40));
}

TEST(SemaphoreTest, WaitAndTimedWaitWakeOnPostFromAnotherThread) {
  Semaphore semaphore(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    semaphore.Post();
    semaphore.Post();
  });
  semaphore.Wait();
  EXPECT_TRUE(semaphore.TimedWait(10000));
  poster.join();
  EXPECT_FALSE(semaphore.TryWait());
}

}  // namespace
}  // namespace firebase
