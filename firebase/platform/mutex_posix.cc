// Mutex over std::mutex and a condition variable, with the behaviour of the
// Windows kernel objects: a recursive mutex tracks its owner and depth so that
// a release by another thread has no effect; a non-recursive one is a binary
// semaphore that any thread may release.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "firebase/platform/mutex.h"

namespace firebase {

struct Mutex::Native {
  std::mutex state_mutex;
  std::condition_variable released;
  // Recursive mode: the owner (default id: none) and its depth.
  std::thread::id owner;
  int depth = 0;
  // Non-recursive mode: whether the single count is available.
  bool available = true;
};

Mutex::Mutex(Mode mode) : native_(std::make_unique<Native>()), mode_(mode) {}

Mutex::~Mutex() = default;

void Mutex::Acquire() {
  Native& n = *native_;
  std::unique_lock<std::mutex> lock(n.state_mutex);
  if (mode_ & kModeRecursive) {
    const std::thread::id self = std::this_thread::get_id();
    if (n.depth > 0 && n.owner == self) {
      ++n.depth;
      return;
    }
    n.released.wait(lock, [&n] { return n.depth == 0; });
    n.owner = self;
    n.depth = 1;
  } else {
    n.released.wait(lock, [&n] { return n.available; });
    n.available = false;
  }
}

void Mutex::Release() {
  Native& n = *native_;
  {
    std::lock_guard<std::mutex> lock(n.state_mutex);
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
