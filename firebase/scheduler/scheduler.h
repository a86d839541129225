// Scheduler: runs small pieces of work on one background thread of its own, at
// once, after a delay or again and again at a fixed interval.
//
//   scheduler::Scheduler scheduler;           // idle: no thread yet
//   scheduler.Schedule([] { WriteFile(); });  // starts the worker, runs soon
//   // After 100 ms, then every second:
//   scheduler::RequestHandle tick = scheduler.Schedule(Poll, 100, 1000);
//   tick.Cancel();                            // never runs again
//
// The worker thread is started by the first Schedule and lives until the
// scheduler is destroyed. Pending requests sit in a min-heap keyed by (due
// time, id), so requests due at the same moment run in the order they were
// scheduled. A repeating request is due again `repeat_ms` after the START of
// its previous run, so a slow callback does not push its schedule back. Time is
// TickCountMs(), a monotonic millisecond clock.
//
// Threads: Schedule may be called from any thread, also from inside a callback
// (the scheduler's lock is released while a callback runs). Every callback of
// one scheduler runs on its single worker thread, one after another.
//
// Shutdown: the destructor (or Shutdown) lets a running callback finish, drops
// every queued request without running it, and joins the worker. It must not
// run on the worker thread itself. Cancelling a request from inside its own
// callback deadlocks (the callback runs under the request's status lock).
#ifndef FIREBASE_SCHEDULER_SCHEDULER_H_
#define FIREBASE_SCHEDULER_SCHEDULER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "firebase/platform/mutex.h"
#include "firebase/platform/semaphore.h"
#include "firebase/scheduler/callback.h"

namespace firebase {
namespace scheduler {

// What a request and the holders of its handles share.
struct RequestStatusBlock {
  explicit RequestStatusBlock(bool repeats_)
      : mutex(Mutex::kModeNonRecursive), repeats(repeats_) {}

  // Held while the request's callback runs and while the flags change.
  Mutex mutex;
  // Once set, the request never runs again.
  bool cancelled VELKO_GUARDED_BY(mutex) = false;
  // Set after each run of the callback.
  bool triggered VELKO_GUARDED_BY(mutex) = false;
  // Scheduled with a repeat interval other than 0; never changes.
  const bool repeats;
};

// A caller's view of one scheduled request. Copyable; an empty handle (the
// default, or what Schedule returns when it could not start its worker) refers
// to nothing.
class RequestHandle {
 public:
  RequestHandle() = default;
  explicit RequestHandle(std::shared_ptr<RequestStatusBlock> status)
      : status_(std::move(status)) {}

  // Stops the request from running again. Returns false, and changes nothing,
  // for an empty handle, a request that is already cancelled, or a one-shot
  // request that has already run. Waits while the request's callback is
  // running.
  bool Cancel() VELKO_EXCLUDES(status_->mutex);
  // True if the handle refers to a request.
  bool IsValid() const { return status_ != nullptr; }
  // True once the request's callback has run at least once. Waits while the
  // callback is running, so a true result also means that run has finished.
  bool IsTriggered() const VELKO_EXCLUDES(status_->mutex);

 private:
  std::shared_ptr<RequestStatusBlock> status_;
};

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues `callback`, which the scheduler now owns, to run after `delay_ms`
  // and, if `repeat_ms` is not 0, every `repeat_ms` after that. If the worker
  // thread cannot be started, the failure is logged with LogError, the callback
  // is destroyed unrun, nothing is queued and the handle is empty; the next
  // Schedule tries to start the worker again.
  RequestHandle Schedule(std::unique_ptr<callback::Callback> callback,
                         uint64_t delay_ms, uint64_t repeat_ms)
      VELKO_EXCLUDES(mutex_);
  // Wraps `function` in a CallbackStdFunction and queues it as above.
  RequestHandle Schedule(std::function<void()> function, uint64_t delay_ms = 0,
                         uint64_t repeat_ms = 0) VELKO_EXCLUDES(mutex_);

  // Stops the worker as the destructor does: a running callback finishes,
  // queued requests are destroyed unrun. Idempotent. Requests scheduled
  // afterwards are queued but never run.
  void Shutdown() VELKO_EXCLUDES(mutex_);
  // True once Shutdown has begun.
  bool shutting_down() VELKO_EXCLUDES(mutex_);

 private:
  struct ScheduledRequest;
  using RequestPtr = std::unique_ptr<ScheduledRequest>;

  void WorkerMain() VELKO_EXCLUDES(mutex_);
  // Runs `request` if it is still wanted and requeues it if it repeats. `now`
  // is the tick count read before the request was taken out of the queue.
  void RunRequest(RequestPtr request, uint64_t now) VELKO_EXCLUDES(mutex_);
  void PushLocked(RequestPtr request, uint64_t due_ms) VELKO_REQUIRES(mutex_);

  Mutex mutex_;  // Recursive.
  Semaphore wake_;
  std::thread worker_ VELKO_GUARDED_BY(mutex_);
  uint64_t next_request_id_ VELKO_GUARDED_BY(mutex_) = 0;
  bool terminating_ VELKO_GUARDED_BY(mutex_) = false;
  // A binary heap, earliest request first.
  std::vector<RequestPtr> queue_ VELKO_GUARDED_BY(mutex_);
};

}  // namespace scheduler
}  // namespace firebase

#endif  // FIREBASE_SCHEDULER_SCHEDULER_H_
