// firebase::Semaphore over std::mutex and a condition variable. Timed waits use
// the steady clock, so a change of the wall clock neither shortens nor
// stretches them.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "firebase/platform/semaphore.h"

namespace firebase {
namespace {
constexpr int kMaxCount = 0x7FFFFFFF;
}  // namespace

struct Semaphore::Native {
  explicit Native(int initial_count)
      : count(initial_count < 0 ? 0 : initial_count) {}
  std::mutex mutex;
  std::condition_variable posted;
  int count;
};

Semaphore::Semaphore(int initial_count)
    : native_(std::make_unique<Native>(initial_count)) {}

Semaphore::~Semaphore() = default;

void Semaphore::Post() {
  Native& n = *native_;
  {
    std::lock_guard<std::mutex> lock(n.mutex);
    if (n.count == kMaxCount) return;
    ++n.count;
  }
  n.posted.notify_one();
}

void Semaphore::Wait() {
  Native& n = *native_;
  std::unique_lock<std::mutex> lock(n.mutex);
  n.posted.wait(lock, [&n] { return n.count > 0; });
  --n.count;
}

bool Semaphore::TryWait() {
  Native& n = *native_;
  std::lock_guard<std::mutex> lock(n.mutex);
  if (n.count == 0) return false;
  --n.count;
  return true;
}

bool Semaphore::TimedWait(int milliseconds) {
  Native& n = *native_;
  std::unique_lock<std::mutex> lock(n.mutex);
  const auto timeout =
      std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  if (!n.posted.wait_for(lock, timeout, [&n] { return n.count > 0; })) {
    return false;
  }
  --n.count;
  return true;
}

}  // namespace firebase
