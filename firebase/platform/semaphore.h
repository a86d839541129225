// firebase::Semaphore: a counting semaphore.
//
//   Semaphore wake(0);
//   wake.Post();                 // from any thread
//   if (wake.TimedWait(100)) {}  // true when a count was taken within 100 ms
//   while (wake.TryWait()) {}    // drains pending posts without blocking
//
// The count never exceeds 2147483647; a Post beyond that has no effect.
// Failures are not reported: Wait then returns at once and TryWait/TimedWait
// return false.
#ifndef FIREBASE_PLATFORM_SEMAPHORE_H_
#define FIREBASE_PLATFORM_SEMAPHORE_H_

#include <memory>

namespace firebase {

class Semaphore {
 public:
  explicit Semaphore(int initial_count);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one count, waking one waiter.
  void Post();
  // Waits without a time limit for one count and takes it.
  void Wait();
  // Takes one count if one is available; never blocks.
  bool TryWait();
  // Waits at most `milliseconds` for one count; true when one was taken.
  bool TimedWait(int milliseconds);

 private:
  struct Native;  // Defined by semaphore_win.cc / semaphore_posix.cc.
  std::unique_ptr<Native> native_;
};

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_SEMAPHORE_H_
