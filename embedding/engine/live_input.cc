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
  // The reader waits here while the backlog is full.
  CONDITION_VARIABLE room = CONDITION_VARIABLE_INIT;
  // Cleared when the LiveInput goes, so the reader never posts to a window
  // that is gone.
  HWND wake VELKO_GUARDED_BY(lock) = nullptr;
  // The platform thread found nothing to take and waits for the wake-up.
  bool taker_waiting VELKO_GUARDED_BY(lock) = true;
  bool reader_waiting VELKO_GUARDED_BY(lock) = false;
  std::deque<std::pair<std::string, bool>> lines
      VELKO_GUARDED_BY(lock);               // text, too long
  size_t bytes VELKO_GUARDED_BY(lock) = 0;  // of the lines' texts
  bool ended VELKO_GUARDED_BY(lock) = false;

  bool Full() const VELKO_REQUIRES(lock) {
    return lines.size() >= kMaxQueuedLines || bytes >= kMaxQueuedBytes;
  }
  // Room enough to wake a waiting reader: half the backlog is gone.
  bool HalfEmpty() const VELKO_REQUIRES(lock) {
    return lines.size() <= kMaxQueuedLines / 2 && bytes <= kMaxQueuedBytes / 2;
  }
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

// Hands `lines` (and the end, when `end`) over, waiting for room in the
// backlog, and wakes the platform thread when it waits. False when nobody
// listens any more.
bool Hand(LiveInput::Shared* shared, Lines* lines, bool end) {
  SrwLockGuard guard(shared->lock);
  for (auto& line : *lines) {
    while (shared->wake != nullptr && shared->Full()) {
      if (shared->taker_waiting) {
        // Lines of this hand-over are there: announce them before waiting.
        shared->taker_waiting =
            PostMessageW(shared->wake, kWakeMessage, 0, 0) == FALSE;
      }
      shared->reader_waiting = true;
      shared->lock.Wait(&shared->room);
    }
    if (shared->wake == nullptr) return false;
    shared->bytes += line.first.size();
    shared->lines.push_back(std::move(line));
  }
  lines->clear();
  if (shared->wake == nullptr) return false;
  shared->ended = shared->ended || end;
  if (shared->taker_waiting && (!shared->lines.empty() || shared->ended)) {
    shared->taker_waiting =
        PostMessageW(shared->wake, kWakeMessage, 0, 0) == FALSE;
  }
  return true;
}

// Whether a read that failed, or returned no bytes, ends the input. Only the
// end of the input does: the end of a file, the writer closing its end of a
// pipe, or Ctrl+Z on a console. A pipe answers a zero-length write with a
// read of no bytes, and a console answers Ctrl+C the same way (with
// ERROR_OPERATION_ABORTED); input goes on after both. Other read errors end
// the input too: they would only repeat.
bool EndsInput(HANDLE input, DWORD type, bool read_ok, DWORD error) {
  if (!read_ok) return error != ERROR_OPERATION_ABORTED;
  // A pipe whose writer is gone fails a peek: some pipes (under Wine, one
  // that comes from a POSIX parent) report their end as a read of no bytes.
  if (type == FILE_TYPE_PIPE) {
    return !PeekNamedPipe(input, nullptr, 0, nullptr, nullptr, nullptr);
  }
  if (type == FILE_TYPE_CHAR) return error != ERROR_OPERATION_ABORTED;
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
  const bool valid = input != nullptr && input != INVALID_HANDLE_VALUE;
  const DWORD type = valid ? GetFileType(input) : FILE_TYPE_UNKNOWN;
  while (valid) {
    DWORD read = 0;
    SetLastError(ERROR_SUCCESS);
    const bool ok =
        ReadFile(input, buffer.data(), kReadSize, &read, nullptr) != FALSE;
    if (!ok || read == 0) {
      if (EndsInput(input, type, ok, GetLastError())) break;
      continue;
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

std::unique_ptr<LiveInput> LiveInput::Start(std::function<void()> on_ready) {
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
  input->on_ready_ = std::move(on_ready);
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
  if (shared_) {
    SrwLockGuard guard(shared_->lock);
    shared_->wake = nullptr;
    // A reader waiting for room leaves.
    WakeAllConditionVariable(&shared_->room);
  }
  if (window_.get() != nullptr) {
    SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
  }
  window_.reset();
  if (--g_live_input_count == 0) UnregisterClassW(kClassName, ThisModule());
}

ScriptRunner::LiveLine LiveInput::Take() {
  using Status = ScriptRunner::LiveLine::Status;
  ScriptRunner::LiveLine line;
  SrwLockGuard guard(shared_->lock);
  if (shared_->lines.empty()) {
    line.status = shared_->ended ? Status::kEnded : Status::kWaiting;
    shared_->taker_waiting = !shared_->ended;
    return line;
  }
  auto& [text, too_long] = shared_->lines.front();
  line.status = Status::kLine;
  line.text = std::move(text);
  line.too_long = too_long;
  shared_->bytes -= line.text.size();
  shared_->lines.pop_front();
  if (shared_->reader_waiting && shared_->HalfEmpty()) {
    shared_->reader_waiting = false;
    WakeConditionVariable(&shared_->room);
  }
  return line;
}

size_t LiveInput::Backlog() const {
  SrwLockGuard guard(shared_->lock);
  return shared_->lines.size();
}

LRESULT CALLBACK LiveInput::WindowProcedure(HWND hwnd, UINT message,
                                            WPARAM wparam, LPARAM lparam) {
  auto* input =
      reinterpret_cast<LiveInput*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == kWakeMessage && input != nullptr) {
    // A copy: the handler may destroy the input.
    const std::function<void()> on_ready = input->on_ready_;
    on_ready();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace velko_engine
