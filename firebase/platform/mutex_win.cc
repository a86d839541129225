// Mutex over Windows kernel objects: a kernel mutex in recursive mode, a
// semaphore of maximum count 1 in non-recursive mode (which any thread may
// release).
#include <windows.h>

#include "firebase/platform/mutex.h"

namespace firebase {

struct Mutex::Native {
  // Creation failures are not checked: a null handle makes every Acquire report
  // the failed wait and every Release do nothing.
  explicit Native(int mode)
      : handle((mode & kModeRecursive)
                   ? CreateMutexA(nullptr, FALSE, nullptr)
                   : CreateSemaphoreA(nullptr, 1, 1, nullptr)) {}
  ~Native() {
    if (handle != nullptr) CloseHandle(handle);
  }
  HANDLE handle;
};

Mutex::Mutex(Mode mode)
    : native_(std::make_unique<Native>(mode)), mode_(mode) {}

Mutex::~Mutex() = default;

void Mutex::Acquire() {
  const DWORD ret = WaitForSingleObject(native_->handle, INFINITE);
  // Also covers an abandoned mutex (its owner thread ended while holding it).
  if (ret != WAIT_OBJECT_0) internal::ReportFailedMutexWait();
}

bool Mutex::TryAcquire() {
  // An abandoned mutex is owned by the caller now, as after Acquire, which
  // reports it; a try reports only whether it got the mutex.
  const DWORD ret = WaitForSingleObject(native_->handle, 0);
  return ret == WAIT_OBJECT_0 || ret == WAIT_ABANDONED;
}

void Mutex::Release() {
  if (mode_ & kModeRecursive) {
    ReleaseMutex(native_->handle);  // Fails harmlessly for a non-owner.
  } else {
    ReleaseSemaphore(native_->handle, 1, nullptr);  // Fails harmlessly at max.
  }
}

}  // namespace firebase
