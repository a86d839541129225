// firebase::Semaphore over std::mutex and a condition variable. Timed waits use
// the steady clock, so a change of the wall clock neither shortens nor
// stretches them.
#include <chrono>
#include <condition_variable>

#include "common/std_mutex.h"
#include "firebase/platform/semaphore.h"

namespace firebase {
namespace {
// Post stops here because one more increment would overflow the signed count.
constexpr int kMaxCount = 0x7FFFFFFF;
}  // namespace

struct Semaphore::Native {
  // A negative start becomes 0; at -1 the `count == 0` tests would let waiters through.
  explicit Native(int initial_count)
      : count(initial_count < 0 ? 0 : initial_count) {}
  velko::StdMutex mutex;
  std::condition_variable posted;
  int count VELKO_GUARDED_BY(mutex);
};

Semaphore::Semaphore(int initial_count)
    : native_(std::make_unique<Native>(initial_count)) {}

Semaphore::~Semaphore() = default;

void Semaphore::Post() {
  Native& n = *native_;
  {
    velko::StdMutexLock lock(n.mutex);
    if (n.count == kMaxCount) return;
    ++n.count;
  }
  // Notifies after unlocking, so the woken thread need not block again on the mutex.
  n.posted.notify_one();
}

void Semaphore::Wait() {
  Native& n = *native_;
  velko::StdMutexLock lock(n.mutex);
  while (n.count == 0) lock.Wait(n.posted);
  // The loop rechecks after spurious wakeups, so count is at least 1 here.
  --n.count;
}

bool Semaphore::TryWait() {
  Native& n = *native_;
  velko::StdMutexLock lock(n.mutex);
  if (n.count == 0) return false;
  --n.count;
  return true;
}

bool Semaphore::TimedWait(int milliseconds) {
  Native& n = *native_;
  // Fixed once, so repeated wakeups cannot extend the total wait.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  velko::StdMutexLock lock(n.mutex);
  while (n.count == 0) {
    // A Post may land between the timeout and relocking; the second check takes that count instead
    // of reporting failure.
    if (lock.WaitUntil(n.posted, deadline) == std::cv_status::timeout &&
        n.count == 0) {
      return false;
    }
  }
  --n.count;
  return true;
}

}  // namespace firebase
