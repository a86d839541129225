// Whether the UI thread is at work on a message, as its message loop tells
// it, and the hang watcher's sleep while it is not.
//
// A window can only stop responding while its thread works on a message: a
// thread waiting in GetMessage takes the next one at once. So the watcher
// sleeps, with no timer at all, while the UI thread waits for messages, and
// the UI thread wakes it when it takes one:
//
//   UI thread (message loop)              watcher thread
//   while (GetMessageW(&message, ...)) {  if (activity.ParkUnlessBusy())
//     if (activity.Take()) SetEvent(wake);  WaitForSingleObject(wake, ...);
//     DispatchMessageW(&message);         // the UI thread is at work now
//     activity.Finish();
//   }
//
// Taking and finishing a message cost two atomic stores and an atomic load;
// the event is set only when the watcher sleeps. Messages that a modal loop
// (a message box, a window being moved) takes inside a dispatch do not pass
// here: the thread counts as at work for the whole dispatch, and the watcher
// finds out with its probe whether it still takes messages.
#pragma once

#include <atomic>

class UiActivity {
 public:
  // UI thread: a message was taken. True when the watcher sleeps and must be
  // woken (once: the caller sets its event).
  bool Take() {
    busy_.store(true);
    return parked_.load() && parked_.exchange(false);
  }

  // UI thread: the message is done; the loop waits for the next.
  void Finish() { busy_.store(false); }

  // Watcher: true when the watcher must sleep until woken, because the UI
  // thread waits for messages (or took one and is waking the watcher this
  // moment: the wake is then on its way); false when the thread is at work.
  bool ParkUnlessBusy() {
    parked_.store(true);
    if (!busy_.load()) return true;
    // At work: take the park back, unless the UI thread took it first and
    // wakes the watcher.
    return !parked_.exchange(false);
  }

 private:
  // Sequentially consistent: each side stores its flag, then reads the
  // other's, so at least one of them sees the other's store and no wake is
  // lost.
  std::atomic<bool> busy_{false};
  std::atomic<bool> parked_{false};
};
