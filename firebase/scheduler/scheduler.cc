#include "firebase/scheduler/scheduler.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "firebase/log/log.h"
#include "firebase/platform/tick_count.h"

namespace firebase {
namespace scheduler {

struct Scheduler::ScheduledRequest {
  uint64_t id = 0;  // Order of scheduling; the first request gets 1.
  std::shared_ptr<callback::Callback> callback;
  uint64_t delay_ms = 0;
  uint64_t repeat_ms = 0;  // 0: run once.
  uint64_t due_ms = 0;     // TickCountMs() at which the request is due.
  std::shared_ptr<RequestStatusBlock> status;
};

namespace {

// A sum of tick counts that would overflow means "not in the life of this
// process".
uint64_t AddSaturated(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a
             ? std::numeric_limits<uint64_t>::max()
             : a + b;
}

// Heap order for std::push_heap/pop_heap (a max-heap of "later"): the front is
// the request with the smallest due time and, among equal due times, the
// smallest id.
template <typename Ptr>
bool RunsLater(const Ptr& a, const Ptr& b) {
  if (a->due_ms != b->due_ms) return a->due_ms > b->due_ms;
  return a->id > b->id;
}

}  // namespace

bool RequestHandle::Cancel() {
  if (!status_) return false;
  MutexLock lock(status_->mutex);
  if (status_->cancelled || (!status_->repeats && status_->triggered)) {
    return false;
  }
  status_->cancelled = true;
  return true;
}

bool RequestHandle::IsTriggered() const {
  if (!status_) return false;
  MutexLock lock(status_->mutex);
  return status_->triggered;
}

Scheduler::Scheduler() : mutex_(Mutex::kModeRecursive), wake_(0) {}

Scheduler::~Scheduler() { Shutdown(); }

RequestHandle Scheduler::Schedule(std::unique_ptr<callback::Callback> callback,
                                  uint64_t delay_ms, uint64_t repeat_ms) {
  MutexLock lock(mutex_);
  if (!worker_.joinable() && !terminating_) {
    try {
      worker_ = std::thread(&Scheduler::WorkerMain, this);
    } catch (const std::system_error& error) {
      // Nothing was queued and no id was used: the scheduler is as it was, and
      // the next Schedule tries again.
      LogError("Unable to start the scheduler's worker thread: %s",
               error.what());
      return RequestHandle();
    }
  }
  auto request = std::make_unique<ScheduledRequest>();
  request->id = ++next_request_id_;
  request->callback = std::move(callback);
  request->delay_ms = delay_ms;
  request->repeat_ms = repeat_ms;
  request->status = std::make_shared<RequestStatusBlock>(repeat_ms != 0);
  RequestHandle handle(request->status);
  PushLocked(std::move(request), AddSaturated(TickCountMs(), delay_ms));
  wake_.Post();
  return handle;
}

RequestHandle Scheduler::Schedule(std::function<void()> function,
                                  uint64_t delay_ms, uint64_t repeat_ms) {
  return Schedule(
      std::make_unique<callback::CallbackStdFunction>(std::move(function)),
      delay_ms, repeat_ms);
}

void Scheduler::Shutdown() {
  std::thread worker;
  {
    MutexLock lock(mutex_);
    if (terminating_) return;
    terminating_ = true;
    worker = std::move(worker_);
  }
  wake_.Post();
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      // Joining itself would throw inside a destructor. The worker ends after
      // the callback that got here returns, because terminating_ is set.
      LogAssert("Scheduler shut down from its own worker thread");
      worker.detach();
    } else {
      worker.join();
    }
  }
  // Requests still queued are destroyed unrun, outside the lock: destroying a
  // callback may run arbitrary code.
  std::vector<RequestPtr> dropped;
  {
    MutexLock lock(mutex_);
    dropped.swap(queue_);
  }
}

bool Scheduler::shutting_down() {
  MutexLock lock(mutex_);
  return terminating_;
}

void Scheduler::PushLocked(RequestPtr request, uint64_t due_ms) {
  request->due_ms = due_ms;
  queue_.push_back(std::move(request));
  std::push_heap(queue_.begin(), queue_.end(), RunsLater<RequestPtr>);
}

void Scheduler::WorkerMain() {
  for (;;) {
    const uint64_t now = TickCountMs();
    RequestPtr due;
    bool wait_forever = false;
    uint64_t wait_ms = 0;
    {
      MutexLock lock(mutex_);
      // Checked before taking work, too: a request that is always due (a short
      // repeat with a slower callback) must not keep shutdown waiting for ever.
      if (terminating_) return;
      if (queue_.empty()) {
        wait_forever = true;
      } else if (queue_.front()->due_ms > now) {
        wait_ms = queue_.front()->due_ms - now;
      } else {
        std::pop_heap(queue_.begin(), queue_.end(), RunsLater<RequestPtr>);
        due = std::move(queue_.back());
        queue_.pop_back();
      }
    }
    if (due) {
      RunRequest(std::move(due), now);
      continue;
    }
    if (wait_forever) {
      wake_.Wait();
    } else {
      wake_.TimedWait(static_cast<int>(
          std::min<uint64_t>(wait_ms, std::numeric_limits<int>::max())));
    }
    // Several Schedule calls while we slept cost one wake-up, not one each.
    while (wake_.TryWait()) {
    }
    // terminating_ is looked at when the loop starts again.
  }
}

void Scheduler::RunRequest(RequestPtr request, uint64_t now) {
  bool requeue = false;
  {
    MutexLock status_lock(request->status->mutex);
    if (request->callback && !request->status->cancelled) {
      request->callback->Run();
      request->status->triggered = true;
      requeue = request->repeat_ms > 0;
    }
  }
  // The status lock is released before the scheduler lock is taken: the two are
  // never held together.
  if (requeue) {
    const uint64_t due_ms = AddSaturated(now, request->repeat_ms);
    MutexLock lock(mutex_);
    PushLocked(std::move(request), due_ms);
  }
  // Otherwise the request, its callback and its share of the status block are
  // destroyed here, outside every lock.
}

}  // namespace scheduler
}  // namespace firebase
