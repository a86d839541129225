// Mutex over std::mutex and a condition variable, with the behaviour of the
// Windows kernel objects: a recursive mutex tracks its owner and depth so that
// a release by another thread has no effect; a non-recursive one is a binary
// semaphore that any thread may release.
#include <condition_variable>
#include <thread>

#include "common/std_mutex.h"
#include "firebase/platform/mutex.h"

namespace firebase {

struct Mutex::Native {
  velko::StdMutex state_mutex;
  std::condition_variable released;
  // Recursive mode: the owner (default id: none) and its depth.
  std::thread::id owner VELKO_GUARDED_BY(state_mutex);
  int depth VELKO_GUARDED_BY(state_mutex) = 0;
  // Non-recursive mode: whether the single count is available.
  bool available VELKO_GUARDED_BY(state_mutex) = true;
};

Mutex::Mutex(Mode mode) : native_(std::make_unique<Native>()), mode_(mode) {}

Mutex::~Mutex() = default;

// The analysis sees the state mutex, not the Mutex this implements: acquiring
// the Mutex is what these two functions are.
void Mutex::Acquire() VELKO_NO_THREAD_SAFETY_ANALYSIS {
  Native& n = *native_;
  velko::StdMutexLock lock(n.state_mutex);
  if (mode_ & kModeRecursive) {
    const std::thread::id self = std::this_thread::get_id();
    if (n.depth > 0 && n.owner == self) {
      ++n.depth;
      return;
    }
    while (n.depth != 0) lock.Wait(n.released);
    n.owner = self;
    n.depth = 1;
  } else {
    while (!n.available) lock.Wait(n.released);
    n.available = false;
  }
}

bool Mutex::TryAcquire() VELKO_NO_THREAD_SAFETY_ANALYSIS {
  Native& n = *native_;
  velko::StdMutexLock lock(n.state_mutex);
  if (mode_ & kModeRecursive) {
    const std::thread::id self = std::this_thread::get_id();
    if (n.depth > 0 && n.owner != self) return false;
    n.owner = self;
    ++n.depth;
    return true;
  }
  if (!n.available) return false;
  n.available = false;
  return true;
}

void Mutex::Release() VELKO_NO_THREAD_SAFETY_ANALYSIS {
  Native& n = *native_;
  {
    velko::StdMutexLock lock(n.state_mutex);
    if (mode_ & kModeRecursive) {
      if (n.depth == 0 || n.owner != std::this_thread::get_id()) return;
      if (--n.depth > 0) return;
      n.owner = std::thread::id();
    } else {
      if (n.available) return;  // Already at its maximum count.
      n.available = true;
    }
  }
  n.released.notify_one();
}

}  // namespace firebase
