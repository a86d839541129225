// SrwLock: a Windows slim reader/writer lock, always taken exclusively, as a
// lock the thread-safety analysis knows (common/thread_annotations.h). Data it
// guards is annotated VELKO_GUARDED_BY, so clang checks every access.
//
//   struct Shared {
//     SrwLock lock;
//     int count VELKO_GUARDED_BY(lock) = 0;
//   };
//   {
//     SrwLockGuard guard(shared.lock);
//     ++shared.count;
//   }
//
// Unlike a kernel mutex it needs no handle and cannot fail; it is not
// recursive.
#pragma once

#include <windows.h>

#include "common/thread_annotations.h"

namespace velko_engine {

class VELKO_CAPABILITY("mutex") SrwLock {
 public:
  SrwLock() = default;
  SrwLock(const SrwLock&) = delete;
  SrwLock& operator=(const SrwLock&) = delete;

  void Lock() VELKO_ACQUIRE() { AcquireSRWLockExclusive(&lock_); }
  void Unlock() VELKO_RELEASE() { ReleaseSRWLockExclusive(&lock_); }
  // Releases the lock while waiting on `condition`, and takes it back.
  void Wait(CONDITION_VARIABLE* condition) VELKO_REQUIRES(this) {
    SleepConditionVariableSRW(condition, &lock_, INFINITE, 0);
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds an SrwLock for its lifetime.
class VELKO_SCOPED_CAPABILITY SrwLockGuard {
 public:
  explicit SrwLockGuard(SrwLock& lock) VELKO_ACQUIRE(lock) : lock_(lock) {
    lock_.Lock();
  }
  ~SrwLockGuard() VELKO_RELEASE() { lock_.Unlock(); }
  SrwLockGuard(const SrwLockGuard&) = delete;
  SrwLockGuard& operator=(const SrwLockGuard&) = delete;

 private:
  SrwLock& lock_;
};

}  // namespace velko_engine
