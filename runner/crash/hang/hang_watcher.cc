#include "runner/crash/hang/hang_watcher.h"

#include "runner/crash/client/handler.h"
#include "runner/crash/hang/hang_threshold.h"

namespace {

constexpr wchar_t kProbeWindowClass[] = L"VELKO hang probe";
constexpr UINT kProbeMessage = WM_APP + 1;
// The watcher looks at the UI thread at most once in this time; a hang is
// seen the threshold to the threshold plus this after it began.
constexpr DWORD kLookPeriodMilliseconds = 1000;
// How long the end of the message loop waits for the watcher to stop.
constexpr DWORD kStopWaitMilliseconds = 5000;
constexpr SIZE_T kWatcherStackSize = SIZE_T{64} * 1024;

}  // namespace

uint32_t ConfiguredHangThreshold() {
  char value[16] = {};
  const DWORD length =
      GetEnvironmentVariableA("VELKO_HANG_THRESHOLD_MS", value, sizeof(value));
  return ChooseHangThreshold(
      length > 0 && length < sizeof(value) ? value : nullptr,
      VELKO_HANG_THRESHOLD_MS);
}

HangWatcher* HangWatcher::starting_ = nullptr;

HangWatcher::~HangWatcher() {
  Stop();
  if (probe_window_ != nullptr) DestroyWindow(probe_window_);
}

void HangWatcher::Stop() {
  if (start_timer_ != 0) {
    KillTimer(nullptr, start_timer_);
    start_timer_ = 0;
    starting_ = nullptr;
  }
  if (!thread_) return;
  SetEvent(stop_.get());
  WaitForSingleObject(thread_.get(), kStopWaitMilliseconds);
  thread_.reset();
}

void HangWatcher::StartLater(uint32_t threshold_milliseconds,
                             unsigned int delay_milliseconds) {
  if (starting_ != nullptr || thread_) return;
  threshold_ = threshold_milliseconds;
  start_timer_ = SetTimer(nullptr, 0, delay_milliseconds, OnStartTimer);
  if (start_timer_ != 0) starting_ = this;
}

void CALLBACK HangWatcher::OnStartTimer(HWND /*window*/, UINT /*message*/,
                                        UINT_PTR timer, DWORD /*time*/) {
  KillTimer(nullptr, timer);
  HangWatcher* const watcher = starting_;
  if (watcher == nullptr || watcher->start_timer_ != timer) return;
  starting_ = nullptr;
  watcher->start_timer_ = 0;
  watcher->Start(watcher->threshold_);
}

bool HangWatcher::Start(uint32_t threshold_milliseconds) {
  if (thread_) return true;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = ProbeWindowProcedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kProbeWindowClass;
  if (!RegisterClassExW(&window_class) &&
      GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  wake_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  answered_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake_ || !answered_ || !stop_) return false;
  // A message-only window: never shown, no broadcast reaches it.
  probe_window_ = CreateWindowExW(0, kProbeWindowClass, L"", 0, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, instance, nullptr);
  if (probe_window_ == nullptr) return false;
  SetWindowLongPtrW(probe_window_, GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(this));
  threshold_ = threshold_milliseconds;
  ui_thread_id_ = GetCurrentThreadId();
  thread_.reset(CreateThread(nullptr, kWatcherStackSize, Watch, this,
                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  return static_cast<bool>(thread_);
}

LRESULT CALLBACK HangWatcher::ProbeWindowProcedure(HWND window, UINT message,
                                                   WPARAM wparam,
                                                   LPARAM lparam) {
  if (message == kProbeMessage) {
    auto* const watcher = reinterpret_cast<HangWatcher*>(
        GetWindowLongPtrW(window, GWLP_USERDATA));
    if (watcher != nullptr) SetEvent(watcher->answered_.get());
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

DWORD WINAPI HangWatcher::Watch(void* watcher) {
  static_cast<HangWatcher*>(watcher)->Run();
  return 0;
}

void HangWatcher::Run() {
  const HANDLE wake[2] = {stop_.get(), wake_.get()};
  for (;;) {
    if (WaitForSingleObject(stop_.get(), kLookPeriodMilliseconds) !=
        WAIT_TIMEOUT) {
      return;
    }
    if (activity_.ParkUnlessBusy() &&
        WaitForMultipleObjects(2, wake, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      return;
    }
    // The UI thread is at work: from now on a message waits for it.
    if (!Probe()) return;
  }
}

bool HangWatcher::Probe() {
  const HANDLE answer[2] = {stop_.get(), answered_.get()};
  ResetEvent(answered_.get());
  const ULONGLONG posted = GetTickCount64();
  // A full queue takes no probe; the next look tries again.
  if (!PostMessageW(probe_window_, kProbeMessage, 0, 0)) return true;
  switch (WaitForMultipleObjects(2, answer, FALSE, threshold_)) {
    case WAIT_OBJECT_0 + 1:
      return true;
    case WAIT_TIMEOUT:
      break;
    default:
      return false;
  }
  const ULONGLONG waited = GetTickCount64() - posted;
  RequestHangDump(ui_thread_id_, static_cast<unsigned long>(waited),
                  threshold_);
  // One dump per hang: the next look is once the thread took the probe.
  return WaitForMultipleObjects(2, answer, FALSE, INFINITE) ==
         WAIT_OBJECT_0 + 1;
}
