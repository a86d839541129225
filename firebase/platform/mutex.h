// Mutex and MutexLock: the app layer's lock.
//
// A Mutex is recursive (kModeRecursive: the owning thread may acquire it again
// and must release it as often; a release by a thread that does not own it has
// no effect) or non-recursive (kModeNonRecursive: a binary semaphore; a second
// acquire on the same thread blocks for ever, any thread may release it, and a
// release while it is free has no effect). Acquire waits without a time limit;
// a failed wait is reported as the assertion "ret == ((((DWORD )0x00000000L) )
// + 0 )" through the reporter the logging layer installs (LogAssert, which ends
// the process with the default log sink).
//
// Every critical section is written with MutexLock:
//
//   Mutex mutex(Mutex::kModeRecursive);
//   {
//     MutexLock lock(mutex);
//     ...  // guarded work
//   }
//
// Windows: a kernel mutex (CreateMutexA) or a semaphore of maximum count 1
// (CreateSemaphoreA). POSIX: the same behaviour over std::mutex and a condition
// variable, with the owner tracked so a foreign release is ignored.
#ifndef FIREBASE_PLATFORM_MUTEX_H_
#define FIREBASE_PLATFORM_MUTEX_H_

#include <memory>

#include "common/thread_annotations.h"

namespace firebase {

// A capability for the thread-safety analysis: data it guards is annotated
// VELKO_GUARDED_BY. The analysis treats it as non-recursive; see
// common/thread_annotations.h for code that re-enters a recursive one.
class VELKO_CAPABILITY("mutex") Mutex {
 public:
  enum Mode {
    kModeNonRecursive = 0,
    kModeRecursive = 1,
  };

  explicit Mutex(Mode mode = kModeRecursive);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits until this thread owns the mutex.
  void Acquire() VELKO_ACQUIRE();
  // Acquires the mutex if that needs no wait: true when this thread now owns
  // it (a recursive mutex it already owns counts once more), false when
  // another thread holds it.
  bool TryAcquire() VELKO_TRY_ACQUIRE(true);
  // Gives up one acquisition; see the modes above for foreign releases.
  void Release() VELKO_RELEASE();

 private:
  struct Native;  // Defined by mutex_win.cc / mutex_posix.cc.
  std::unique_ptr<Native> native_;
  int mode_;
};

// Holds `mutex` for the lifetime of the object.
class VELKO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VELKO_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Acquire();
  }
  ~MutexLock() VELKO_RELEASE() { mutex_.Release(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

namespace internal {
// Receives the text of the failed-wait assertion. The seam sits below logging,
// so logging installs its reporter here (firebase/log/log.cc) instead of the
// mutex calling up into it.
using FailedMutexWaitReporter = void (*)(const char* assertion);
// Installs `reporter`; null restores the built-in one, which writes
// "ASSERT: <assertion>" to standard error and aborts the process.
void SetFailedMutexWaitReporter(FailedMutexWaitReporter reporter);

// Reports a failed mutex wait through the installed reporter. If the report
// itself runs into a failed wait (the log mutex is unusable), the built-in
// reporter takes over: the text goes to standard error and the process aborts.
void ReportFailedMutexWait();
}  // namespace internal

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_MUTEX_H_
