#include "engine_view.h"

#include <algorithm>
#include <utility>

namespace velko_engine {
namespace {

constexpr wchar_t kViewClassName[] = L"VELKO_ENGINE_VIEW";
constexpr UINT kTaskMessage = WM_APP + 0x10;
constexpr UINT kFrameMessage = WM_APP + 0x11;

constexpr int kMargin = 16;
constexpr COLORREF kHeaderBackground = RGB(0x1F, 0x4E, 0x8C);
constexpr COLORREF kHeaderText = RGB(0xFF, 0xFF, 0xFF);

// Tells when a number of milliseconds has passed since it was made, on the
// performance counter: GetTickCount64 moves in steps of about 15.6 ms, too
// coarse for a slice of 8.
class SliceTimer {
 public:
  explicit SliceTimer(uint64_t milliseconds) {
    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start_);
    ticks_ = frequency.QuadPart * static_cast<LONGLONG>(milliseconds) / 1000;
  }
  bool Over() const {
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    return now.QuadPart - start_.QuadPart >= ticks_;
  }

 private:
  LARGE_INTEGER start_ = {};
  LONGLONG ticks_ = 0;
};

// Live views; the window class is registered with the first and unregistered
// with the last. Views live on the platform thread only.
int g_view_count = 0;

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The message font at `percent` of its height.
UniqueGdiObject<HFONT> MakeFont(const LOGFONTW& base, int percent,
                                LONG weight) {
  LOGFONTW font = base;
  font.lfHeight = font.lfHeight * percent / 100;
  font.lfWeight = weight;
  return UniqueGdiObject<HFONT>(CreateFontIndirectW(&font));
}

int LineHeight(HDC dc, HFONT font) {
  ScopedSelectObject select(dc, font);
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  return metrics.tmHeight + metrics.tmExternalLeading;
}

void DrawLine(HDC dc, const std::wstring& text, int left, int top, int right,
              int height) {
  RECT line = {left, top, right, top + height};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &line,
            DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX | DT_VCENTER);
}

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      wide.data(), length);
  return wide;
}

std::unique_ptr<EngineView> EngineView::Create(int width, int height) {
  const HINSTANCE instance = ThisModule();
  if (g_view_count == 0) {
    WNDCLASSW window_class = {};
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = &EngineView::WindowProcedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kViewClassName;
    RegisterClassW(&window_class);
  }
  ++g_view_count;
  std::unique_ptr<EngineView> view(new EngineView());

  width = std::max(width, 0);
  height = std::max(height, 0);
  // The view needs a parent before the host adopts it: a hidden window that
  // is never shown.
  view->parking_.reset(CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, width,
                                       height, nullptr, nullptr, instance,
                                       nullptr));
  if (view->parking_.get() == nullptr) return nullptr;
  HWND hwnd = CreateWindowExW(
      0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
      width, height, view->parking_.get(), nullptr, instance, view.get());
  if (hwnd == nullptr) return nullptr;
  view->window_.reset(hwnd);
  view->ReloadColors();
  view->ReloadFonts();
  return view;
}

EngineView::~EngineView() {
  *alive_ = false;
  window_.reset();
  parking_.reset();
  if (--g_view_count == 0) UnregisterClassW(kViewClassName, ThisModule());
}

HWND EngineView::TopLevelWindow() const {
  if (hwnd_ == nullptr) return nullptr;
  HWND root = GetAncestor(hwnd_, GA_ROOT);
  return root == parking_.get() ? nullptr : root;
}

void EngineView::ScheduleFrame() {
  if (frame_pending_ || hwnd_ == nullptr) return;
  const uint64_t now = GetTickCount64();
  const uint64_t elapsed = now - last_frame_tick_;
  if (frame_count_ == 0 || elapsed >= kFrameInterval) {
    frame_pending_ = PostMessageW(hwnd_, kFrameMessage, 0, 0) != 0;
  } else {
    frame_pending_ =
        SetTimer(hwnd_, kFrameTimer,
                 static_cast<UINT>(kFrameInterval - elapsed), nullptr) != 0;
  }
}

void EngineView::SetSubtitle(const std::string& utf8) {
  subtitle_ = Utf8ToWide(utf8);
  ScheduleFrame();
}

void EngineView::SetEntry(size_t index, const std::string& utf8) {
  if (index < entries_.first()) return;  // scrolled out
  entries_.Set(index, Utf8ToWide(utf8));
  ScheduleFrame();
}

void EngineView::ReloadFonts() {
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof(metrics);
  LOGFONTW base = {};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics,
                            0)) {
    base = metrics.lfMessageFont;
  } else {
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(base), &base);
  }
  if (base.lfHeight == 0) base.lfHeight = -12;
  title_font_ = MakeFont(base, 250, FW_BOLD);
  body_font_ = MakeFont(base, 140, FW_NORMAL);
  ScheduleFrame();
}

void EngineView::ReloadColors() {
  background_ = GetSysColor(COLOR_WINDOW);
  text_ = GetSysColor(COLOR_WINDOWTEXT);
  ScheduleFrame();
}

void EngineView::PostTask(std::function<void()> task) {
  tasks_.push_back(std::move(task));
  if (!tasks_posted_ && hwnd_ != nullptr) {
    tasks_posted_ = PostMessageW(hwnd_, kTaskMessage, 0, 0) != 0;
  }
}

void EngineView::StartTimer(uint32_t milliseconds, std::function<void()> task) {
  const UINT_PTR id = next_timer_id_++;
  if (hwnd_ == nullptr || SetTimer(hwnd_, id, milliseconds, nullptr) == 0) {
    PostTask(std::move(task));  // never leave the waiting work hanging
    return;
  }
  timers_[id] = std::move(task);
}

LRESULT CALLBACK EngineView::WindowProcedure(HWND hwnd, UINT message,
                                             WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* view = static_cast<EngineView*>(create->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    view->hwnd_ = hwnd;
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  auto* view =
      reinterpret_cast<EngineView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (view == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // Also when the host destroys its window and takes the view along.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    view->hwnd_ = nullptr;
    view->window_.release();
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return view->HandleMessage(message, wparam, lparam);
}

LRESULT EngineView::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kFrameMessage:
      RenderFrame();
      return 0;
    case kTaskMessage:
      RunTasks();
      return 0;
    case WM_TIMER:
      if (wparam == kFrameTimer) {
        RenderFrame();
      } else if (wparam == kTaskTimer) {
        RunTasks();
      } else {
        RunTimer(static_cast<UINT_PTR>(wparam));
      }
      return 0;
    case WM_SIZE:
      ScheduleFrame();
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers everything
    case WM_PAINT:
      Paint();
      return 0;
    default:
      return DefWindowProcW(hwnd_, message, wparam, lparam);
  }
}

void EngineView::RenderFrame() {
  if (hwnd_ == nullptr) return;
  KillTimer(hwnd_, kFrameTimer);
  frame_pending_ = false;

  // The picture as it stands is this frame; WM_PAINT draws it.
  ++frame_count_;
  last_frame_tick_ = GetTickCount64();
  InvalidateRect(hwnd_, nullptr, FALSE);
  painted_ = false;
  // Last, and from a copy: the observer may end the engine and this view.
  const std::function<void()> observer = frame_observer_;
  if (observer) observer();
}

void EngineView::Draw(HDC dc, const RECT& area) {
  UniqueGdiObject<HBRUSH> background(CreateSolidBrush(background_));
  FillRect(dc, &area, background.get());
  SetBkMode(dc, TRANSPARENT);

  const int right = area.right - kMargin;
  const int title_height = LineHeight(dc, title_font_.get());
  const int body_height = std::max(1, LineHeight(dc, body_font_.get())) + 4;

  // Header band: the app's name.
  RECT header = {area.left, area.top, area.right,
                 area.top + title_height + 2 * kMargin};
  UniqueGdiObject<HBRUSH> header_brush(CreateSolidBrush(kHeaderBackground));
  FillRect(dc, &header, header_brush.get());
  std::wstring title;
  if (HWND top = TopLevelWindow()) {
    wchar_t text[256] = {};
    GetWindowTextW(top, text, 256);
    title = text;
  }
  if (title.empty()) title = L"Flutter";
  {
    ScopedSelectObject select(dc, title_font_.get());
    SetTextColor(dc, kHeaderText);
    DrawLine(dc, title, area.left + kMargin, area.top + kMargin, right,
             title_height);
  }

  ScopedSelectObject select(dc, body_font_.get());
  SetTextColor(dc, text_);
  int y = header.bottom + kMargin / 2;
  DrawLine(dc, subtitle_, area.left + kMargin, y, right, body_height);
  y += body_height + kMargin / 2;

  // The journal, newest at the bottom; older entries scroll out at the top.
  const int rows =
      std::max(0, static_cast<int>(area.bottom - kMargin - y) / body_height);
  // Room for more lines than kept so far: keep that many from now on.
  if (static_cast<size_t>(rows) > entries_.capacity()) {
    entries_.set_capacity(static_cast<size_t>(rows));
  }
  const size_t first = std::max(
      entries_.first(),
      entries_.end() > static_cast<size_t>(rows) ? entries_.end() - rows : 0);
  for (size_t i = first; i < entries_.end(); ++i) {
    DrawLine(dc, std::to_wstring(i + 1) + L". " + entries_.at(i),
             area.left + kMargin, y, right, body_height);
    y += body_height;
  }
}

void EngineView::Paint() {
  PAINTSTRUCT paint = {};
  HDC dc = BeginPaint(hwnd_, &paint);
  RECT area = {};
  GetClientRect(hwnd_, &area);
  Draw(dc, area);
  EndPaint(hwnd_, &paint);
  painted_ = true;
}

void EngineView::RunTasks() {
  KillTimer(hwnd_, kTaskTimer);
  // Tasks that these tasks post run in this turn or in the one that
  // ContinueTasks() asks for; they post no message of their own, which the
  // loop would take before any input or timer.
  tasks_posted_ = true;
  // Tasks that tasks post run in the same turn, up to kTaskSlice: a chain of
  // steps (a reply, the next step, its reply ...) costs no message per link.
  // Then the loop turns, so the window keeps painting during long scripts.
  const SliceTimer slice(kTaskSlice);
  const std::shared_ptr<bool> alive = alive_;
  while (!tasks_.empty()) {
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
    if (!*alive) return;  // the task ended the view
    if (slice.Over()) break;
  }
  if (tasks_.empty() || hwnd_ == nullptr) {
    tasks_posted_ = false;
    return;
  }
  // Posted work comes before the frame timer and WM_PAINT, which would wait
  // for as long as tasks keep coming: a frame that is due is drawn here.
  if (frame_pending_ && GetTickCount64() - last_frame_tick_ >= kFrameInterval) {
    RenderFrame();
    if (!*alive || hwnd_ == nullptr) return;
  }
  if (!painted_) UpdateWindow(hwnd_);
  ContinueTasks();
}

void EngineView::ContinueTasks() {
  // The message loop takes posted messages before input and timers, so a
  // posted message per slice would hold back a click, a key or a timer for as
  // long as tasks keep coming. With any of them waiting, the rest of the
  // tasks waits for a timer of its own instead, which comes after them.
  if (HIWORD(GetQueueStatus(QS_INPUT | QS_TIMER)) != 0 &&
      SetTimer(hwnd_, kTaskTimer, USER_TIMER_MINIMUM, nullptr) != 0) {
    tasks_posted_ = true;
    return;
  }
  tasks_posted_ = PostMessageW(hwnd_, kTaskMessage, 0, 0) != 0;
}

void EngineView::RunTimer(UINT_PTR id) {
  KillTimer(hwnd_, id);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  std::function<void()> task = std::move(it->second);
  timers_.erase(it);
  task();
}

}  // namespace velko_engine
