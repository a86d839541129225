// firebase::Semaphore over a Windows counting semaphore.
#include <windows.h>

#include "firebase/platform/semaphore.h"

namespace firebase {

struct Semaphore::Native {
  // Creation failures are not checked: with a null handle Wait returns at once
  // and TryWait/TimedWait return false.
  explicit Native(int initial_count)
      : handle(CreateSemaphoreA(nullptr, initial_count, 0x7FFFFFFF, nullptr)) {}
  ~Native() {
    if (handle != nullptr) CloseHandle(handle);
  }
  HANDLE handle;
};

Semaphore::Semaphore(int initial_count)
    : native_(std::make_unique<Native>(initial_count)) {}

Semaphore::~Semaphore() = default;

void Semaphore::Post() { ReleaseSemaphore(native_->handle, 1, nullptr); }

void Semaphore::Wait() { WaitForSingleObject(native_->handle, INFINITE); }

bool Semaphore::TryWait() {
  return WaitForSingleObject(native_->handle, 0) == WAIT_OBJECT_0;
}

bool Semaphore::TimedWait(int milliseconds) {
  // A negative time would read as a near-infinite DWORD; treat it as no wait.
  const DWORD wait = milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds);
  return WaitForSingleObject(native_->handle, wait) == WAIT_OBJECT_0;
}

}  // namespace firebase
