#include "firebase/platform/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// These tests drive the Mutex itself through what the thread-safety analysis
// models as errors: re-acquiring a recursive mutex, and releases by threads
// (or in lambdas) other than the acquiring one. The analysis is off for this
// file only; code that uses the Mutex is checked everywhere else.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace firebase {
namespace {

// Generous: a thread that should be blocked must still be blocked after this.
constexpr auto kSettle = std::chrono::milliseconds(100);

TEST(MutexTest, RecursiveMutexStaysOwnedUntilReleasedAsOftenAsAcquired) {
  Mutex mutex(Mutex::kModeRecursive);
  mutex.Acquire();
  mutex.Acquire();  // Same thread: no deadlock.

  std::atomic<bool> entered{false};
  std::thread other([&] {
    MutexLock lock(mutex);
    entered = true;
  });
  mutex.Release();
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(entered) << "one release of two must keep the mutex owned";
  mutex.Release();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(MutexTest, RecursiveMutexIgnoresReleaseByAnotherThread) {
  Mutex mutex(Mutex::kModeRecursive);
  mutex.Acquire();
  std::thread([&] { mutex.Release(); }).join();

  std::atomic<bool> entered{false};
  std::thread other([&] {
    MutexLock lock(mutex);
    entered = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(entered) << "a foreign release must not free the mutex";
  mutex.Release();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(MutexTest, NonRecursiveMutexIsReleasableFromAnotherThread) {
  Mutex mutex(Mutex::kModeNonRecursive);
  mutex.Acquire();
  std::thread([&] { mutex.Release(); }).join();
  mutex.Acquire();  // Succeeds only because the other thread released it.
  mutex.Release();
}

TEST(MutexTest, NonRecursiveMutexBlocksSecondAcquireAndIgnoresExtraRelease) {
  Mutex mutex(Mutex::kModeNonRecursive);
  mutex.Release();  // Already free: beyond its maximum, no effect.
  mutex.Acquire();

  std::atomic<bool> entered{false};
  std::thread other([&] {
    mutex.Acquire();
    entered = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(entered) << "the extra release must not have added a count";
  mutex.Release();
  other.join();
  EXPECT_TRUE(entered);
  mutex.Release();
}

// TryAcquire never waits: it fails only while another thread holds the mutex.
TEST(MutexTest, TryAcquireFailsOnlyWhileAnotherThreadHoldsTheMutex) {
  for (const Mutex::Mode mode :
       {Mutex::kModeRecursive, Mutex::kModeNonRecursive}) {
    SCOPED_TRACE(mode);
    Mutex mutex(mode);
    const auto try_elsewhere = [&] {
      bool got = false;
      std::thread([&] {
        got = mutex.TryAcquire();
        if (got) mutex.Release();
      }).join();
      return got;
    };
    EXPECT_TRUE(try_elsewhere());
    mutex.Acquire();
    EXPECT_FALSE(try_elsewhere());
    // The owner of a recursive mutex gets it once more; a non-recursive one is
    // taken whoever asks.
    EXPECT_EQ(mutex.TryAcquire(), mode == Mutex::kModeRecursive);
    if (mode == Mutex::kModeRecursive) mutex.Release();
    EXPECT_FALSE(try_elsewhere());
    mutex.Release();
    EXPECT_TRUE(try_elsewhere());
  }
}

TEST(MutexTest, MutexLockSerialisesThreads) {
  Mutex mutex(Mutex::kModeRecursive);
  int counter = 0;  // Guarded by mutex; TSan checks the claim.
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 1000; ++i) {
        MutexLock lock(mutex);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

std::vector<std::string>* g_reports = nullptr;

void RecordReport(const char* assertion) { g_reports->push_back(assertion); }

TEST(MutexTest, FailedWaitGoesToTheInstalledReporter) {
  std::vector<std::string> reports;
  g_reports = &reports;
  internal::SetFailedMutexWaitReporter(&RecordReport);
  internal::ReportFailedMutexWait();
  internal::ReportFailedMutexWait();  // Reporting again still works.
  internal::SetFailedMutexWaitReporter(nullptr);
  g_reports = nullptr;
  EXPECT_EQ(reports, std::vector<std::string>(
                         2, "ret == ((((DWORD )0x00000000L) ) + 0 )"));
}

#if defined(_WIN32)
// A real failed wait: a thread that ends while owning a recursive mutex leaves
// it abandoned, and the next wait on it returns WAIT_ABANDONED (with
// ownership), which Acquire reports. POSIX has no failed wait to cause: Acquire
// there waits on a condition variable and has no failure to report.
TEST(MutexTest, AcquireReportsTheWaitOnAnAbandonedMutex) {
  std::vector<std::string> reports;
  g_reports = &reports;
  internal::SetFailedMutexWaitReporter(&RecordReport);
  Mutex mutex(Mutex::kModeRecursive);
  std::thread([&] { mutex.Acquire(); }).join();  // Ends owning the mutex.
  mutex.Acquire();  // Abandoned: reported, and now owned by this thread.
  mutex.Release();
  mutex.Acquire();  // An ordinary wait again: nothing to report.
  mutex.Release();
  internal::SetFailedMutexWaitReporter(nullptr);
  g_reports = nullptr;
  EXPECT_EQ(reports,
            std::vector<std::string>{"ret == ((((DWORD )0x00000000L) ) + 0 )"});
}
#endif

TEST(MutexDeathTest, FailedWaitWithoutReporterWritesStandardErrorAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      internal::ReportFailedMutexWait(),
      "ASSERT: ret == \\(\\(\\(\\(DWORD \\)0x00000000L\\) \\) \\+ 0 \\)");
}

}  // namespace
}  // namespace firebase
