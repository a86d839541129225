#include "live_input.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "script_runner.h"
#include "srw_lock.h"

namespace velko_engine {

struct LiveInput::Shared {
  SrwLock lock;
  // Cleared when the LiveInput goes, so the reader never posts to a window
  // that is gone.
  HWND wake VELKO_GUARDED_BY(lock) = nullptr;
  bool wake_posted VELKO_GUARDED_BY(lock) = false;
  std::deque<std::pair<std::string, bool>> lines
      VELKO_GUARDED_BY(lock);  // text, too long
  bool ended VELKO_GUARDED_BY(lock) = false;
};

namespace {

constexpr wchar_t kClassName[] = L"VELKO_ENGINE_LIVE_INPUT";
constexpr UINT kWakeMessage = WM_APP + 0x20;
constexpr DWORD kReadSize = 4096;

// Live inputs; the window class is registered with the first and unregistered
// with the last. They live on the platform thread only.
int g_live_input_count = 0;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

using Lines = std::vector<std::pair<std::string, bool>>;

// Hands `lines` (and the end, when `end`) over and wakes the platform thread.
// False when nobody listens any more.
bool Hand(LiveInput::Shared* shared, Lines* lines, bool end) {
  SrwLockGuard guard(shared->lock);
  if (shared->wake == nullptr) return false;
  for (auto& line : *lines) shared->lines.push_back(std::move(line));
  lines->clear();
  shared->ended = shared->ended || end;
  if (!shared->wake_posted) {
    shared->wake_posted =
        PostMessageW(shared->wake, kWakeMessage, 0, 0) != FALSE;
  }
  return true;
}

DWORD WINAPI ReadLoop(void* parameter) {
  const std::unique_ptr<std::shared_ptr<LiveInput::Shared>> owned(
      static_cast<std::shared_ptr<LiveInput::Shared>*>(parameter));
  LiveInput::Shared* shared = owned->get();
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  bool too_long = false;
  Lines lines;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    DWORD read = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE ||
        !ReadFile(input, buffer.data(), kReadSize, &read, nullptr) ||
        read == 0) {
      break;
    }
    for (DWORD i = 0; i < read; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        lines.emplace_back(std::move(pending), too_long);
        pending.clear();
        too_long = false;
      } else if (pending.size() < ScriptRunner::kMaxLiveLine) {
        pending += c;
      } else {
        too_long = true;
      }
    }
    if (!lines.empty() && !Hand(shared, &lines, false)) return 0;
  }
  if (!pending.empty() || too_long) lines.emplace_back(pending, too_long);
  Hand(shared, &lines, true);
  return 0;
}

}  // namespace

std::unique_ptr<LiveInput> LiveInput::Start(LineHandler on_line,
                                            std::function<void()> on_end) {
  const HINSTANCE instance = ThisModule();
  if (g_live_input_count == 0) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = &LiveInput::WindowProcedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kClassName;
    RegisterClassW(&window_class);
  }
  ++g_live_input_count;
  std::unique_ptr<LiveInput> input(new LiveInput());
  input->on_line_ = std::move(on_line);
  input->on_end_ = std::move(on_end);
  input->shared_ = std::make_shared<Shared>();
  input->window_.reset(CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0,
                                       HWND_MESSAGE, nullptr, instance,
                                       nullptr));
  if (input->window_.get() == nullptr) return nullptr;
  SetWindowLongPtrW(input->window_.get(), GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(input.get()));
  {
    // The reader is not running yet; the lock only keeps the rule simple.
    SrwLockGuard guard(input->shared_->lock);
    input->shared_->wake = input->window_.get();
  }

  auto parameter = std::make_unique<std::shared_ptr<Shared>>(input->shared_);
  // The reader is never joined: it may wait in a read until the process ends.
  const HANDLE thread =
      CreateThread(nullptr, 0, &ReadLoop, parameter.get(), 0, nullptr);
  if (thread == nullptr) return nullptr;
  // The thread owns it now.
  [[maybe_unused]] auto* const handed = parameter.release();
  CloseHandle(thread);
  return input;
}

LiveInput::~LiveInput() {
  *alive_ = false;
  if (shared_) {
    SrwLockGuard guard(shared_->lock);
    shared_->wake = nullptr;
  }
  if (window_.get() != nullptr) {
    SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
  }
  window_.reset();
  if (--g_live_input_count == 0) UnregisterClassW(kClassName, ThisModule());
}

LRESULT CALLBACK LiveInput::WindowProcedure(HWND hwnd, UINT message,
                                            WPARAM wparam, LPARAM lparam) {
  auto* input =
      reinterpret_cast<LiveInput*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == kWakeMessage && input != nullptr) {
    input->Deliver();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void LiveInput::Deliver() {
  std::deque<std::pair<std::string, bool>> lines;
  bool ended = false;
  {
    SrwLockGuard guard(shared_->lock);
    lines.swap(shared_->lines);
    ended = shared_->ended;
    shared_->wake_posted = false;
  }
  // Copies: a handler may destroy this object and with it the originals.
  const std::shared_ptr<bool> alive = alive_;
  const LineHandler on_line = on_line_;
  const std::function<void()> on_end = on_end_;
  for (const auto& [text, too_long] : lines) {
    on_line(text, too_long);
    if (!*alive) return;  // the handler ended the input
  }
  if (ended && !ended_) {
    ended_ = true;
    on_end();
  }
}

}  // namespace velko_engine
