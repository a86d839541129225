// EngineView: the engine's view, a child window that the engine paints itself.
//
// The view shows a readable picture of the app's state: the app's name (the
// title of the top-level window hosting the view), a subtitle, and the journal
// of the Dart-side program (each channel call and its outcome), newest at the
// bottom. A frame takes the picture's current state and asks the window to
// repaint; WM_PAINT draws the picture straight into the window, whose surface
// the system already buffers (Wine's window surface, the desktop compositor on
// Windows), so a second full-size buffer here would only cost start-up time.
// After every frame the frame observer runs.
//
// Until the host re-parents it, the view is the child of a hidden parking
// window that the view owns; TopLevelWindow() is null while it is parked.
//
// The view is also the engine's link to the message loop: PostTask() and
// StartTimer() run work later on the platform thread through the view's
// window. Everything here runs on the thread that created the view.
//
//   auto view = velko_engine::EngineView::Create(1280, 720);
//   view->set_frame_observer([&] { engine.OnFramePainted(); });
//   view->ScheduleFrame();
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "journal_lines.h"
#include "win_handles.h"

namespace velko_engine {

class EngineView {
 public:
  // Creates the view window with a client area of `width` × `height`; null
  // when the window cannot be created.
  static std::unique_ptr<EngineView> Create(int width, int height);
  ~EngineView();

  EngineView(const EngineView&) = delete;
  EngineView& operator=(const EngineView&) = delete;

  // The view's window (null once it has been destroyed by its parent).
  HWND hwnd() const { return hwnd_; }

  // The top-level window that hosts the view, or null while it is parked.
  HWND TopLevelWindow() const;

  // Runs after each painted frame.
  void set_frame_observer(std::function<void()> observer) {
    frame_observer_ = std::move(observer);
  }

  // Schedules a frame. Requests coalesce, and frames come at most every
  // kFrameInterval milliseconds.
  void ScheduleFrame();
  uint64_t frame_count() const { return frame_count_; }

  // Picture content; each change schedules a frame.
  void SetSubtitle(const std::string& utf8);
  void SetEntry(size_t index, const std::string& utf8);

  // Re-reads the system fonts and colours, then redraws.
  void ReloadFonts();
  void ReloadColors();

  // Runs `task` later from the message loop.
  void PostTask(std::function<void()> task);
  // Runs `task` once after `milliseconds`, from the message loop.
  void StartTimer(uint32_t milliseconds, std::function<void()> task);

  static constexpr uint32_t kFrameInterval = 16;
  // Tasks run in a row, also those that tasks post, for up to this many
  // milliseconds (timed with the performance counter); then the loop turns
  // (and a frame that is due is drawn), letting input and timers that wait
  // go first.
  static constexpr uint64_t kTaskSlice = 8;
  static constexpr size_t kFirstJournalRows = 64;

 private:
  EngineView() = default;

  static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message,
                                          WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void RenderFrame();
  void Draw(HDC dc, const RECT& area);
  void Paint();
  void RunTasks();
  void ContinueTasks();
  void RunTimer(UINT_PTR id);

  HWND hwnd_ = nullptr;
  UniqueWindow parking_;
  UniqueWindow window_;

  std::wstring subtitle_;
  // The journal's newest lines, as many as the view has had room for.
  JournalLines entries_{kFirstJournalRows};
  UniqueGdiObject<HFONT> title_font_;
  UniqueGdiObject<HFONT> body_font_;
  COLORREF background_ = RGB(255, 255, 255);
  COLORREF text_ = RGB(0, 0, 0);

  bool frame_pending_ = false;
  bool painted_ = true;  // false from a frame until its WM_PAINT
  uint64_t last_frame_tick_ = 0;
  uint64_t frame_count_ = 0;
  std::function<void()> frame_observer_;

  // Cleared when the view is destroyed; work that may end the view checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::deque<std::function<void()>> tasks_;
  // True while a task message is posted or the task timer runs.
  bool tasks_posted_ = false;
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_id_ = kFirstTaskTimer;

  static constexpr UINT_PTR kFrameTimer = 1;
  static constexpr UINT_PTR kTaskTimer = 2;
  static constexpr UINT_PTR kFirstTaskTimer = 100;
};

// UTF-8 to UTF-16 for drawing; malformed input becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& utf8);

}  // namespace velko_engine
