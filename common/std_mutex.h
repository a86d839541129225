// StdMutex and StdMutexLock: std::mutex and its lock with thread-safety
// annotations (thread_annotations.h), for code below the Firebase app layer
// and for the platform implementations that build firebase::Mutex itself.
// The standard library's own types carry no annotations, so data they guard
// could not be checked.
//
//   StdMutex mutex_;
//   std::condition_variable changed_;
//   int count_ VELKO_GUARDED_BY(mutex_) = 0;
//
//   void WaitForCount(int n) VELKO_EXCLUDES(mutex_) {
//     StdMutexLock lock(mutex_);
//     while (count_ < n) lock.Wait(changed_);
//   }
//
// Waits are written as loops around Wait/WaitUntil, so the condition is read
// where the analysis can see the lock held.
#ifndef COMMON_STD_MUTEX_H_
#define COMMON_STD_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace velko {

class VELKO_CAPABILITY("mutex") StdMutex {
 public:
  StdMutex() = default;
  StdMutex(const StdMutex&) = delete;
  StdMutex& operator=(const StdMutex&) = delete;

  void Lock() VELKO_ACQUIRE() { mutex_.lock(); }
  void Unlock() VELKO_RELEASE() { mutex_.unlock(); }

 private:
  friend class StdMutexLock;
  std::mutex mutex_;
};

// Holds a StdMutex for its lifetime; waits on condition variables with it.
class VELKO_SCOPED_CAPABILITY StdMutexLock {
 public:
  explicit StdMutexLock(StdMutex& mutex) VELKO_ACQUIRE(mutex)
      : lock_(mutex.mutex_) {}
  ~StdMutexLock() VELKO_RELEASE() {}
  StdMutexLock(const StdMutexLock&) = delete;
  StdMutexLock& operator=(const StdMutexLock&) = delete;

  // Releases the mutex until `condition` is notified (or wakes spuriously),
  // and holds it again on return.
  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  // As Wait, but returns std::cv_status::timeout once `deadline` has passed.
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(
      std::condition_variable& condition,
      const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velko

#endif  // COMMON_STD_MUTEX_H_
