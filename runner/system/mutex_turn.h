// One background role at its work at a time, per user session: each holds a
// named mutex while it works, waiting a bounded time for another to finish.
//
//   const NamedMutexTurn turn(L"Local\\VELKO-updates", 10 * 60 * 1000);
//   if (!turn.held()) return;  // another one still works
#pragma once

#include <windows.h>

#include "runner/system/unique_handle.h"

class NamedMutexTurn {
 public:
  NamedMutexTurn(const wchar_t* name, DWORD wait_milliseconds)
      : mutex_(CreateMutexW(nullptr, FALSE, name)) {
    if (!mutex_) return;
    const DWORD waited = WaitForSingleObject(mutex_.get(), wait_milliseconds);
    // A role that ended in the middle left its files whole.
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~NamedMutexTurn() {
    if (held_) ReleaseMutex(mutex_.get());
  }
  NamedMutexTurn(const NamedMutexTurn&) = delete;
  NamedMutexTurn& operator=(const NamedMutexTurn&) = delete;

  bool held() const { return held_; }

 private:
  const UniqueHandle mutex_;
  bool held_ = false;
};
