// The view's task loop against work that never ends: a timer that comes due
// and a key that is pressed still get their turn, a slice at the most later,
// and one turn of the loop runs no more tasks than its slice has time for.
#include "engine_view.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace velko_engine {
namespace {

// Far above a slice and a timer's tick; without the yield, never.
constexpr uint64_t kPatienceMilliseconds = 3000;

bool g_timer_fired = false;

void CALLBACK OnTimer(HWND /*window*/, UINT /*message*/, UINT_PTR timer,
                      DWORD /*time*/) {
  KillTimer(nullptr, timer);
  g_timer_fired = true;
}

// Busy for at least a millisecond, on the performance counter.
void WorkAMillisecond() {
  LARGE_INTEGER frequency = {};
  LARGE_INTEGER start = {};
  LARGE_INTEGER now = {};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  do {
    QueryPerformanceCounter(&now);
  } while ((now.QuadPart - start.QuadPart) * 1000 < frequency.QuadPart);
}

// Keeps the view's task loop busy: each task works a millisecond and posts
// the next, for as long as the test runs.
class EndlessTasks {
 public:
  explicit EndlessTasks(EngineView* view) : view_(view) { Post(); }
  ~EndlessTasks() { *running_ = false; }
  EndlessTasks(const EndlessTasks&) = delete;
  EndlessTasks& operator=(const EndlessTasks&) = delete;
  uint64_t runs() const { return *runs_; }

 private:
  void Post() {
    view_->PostTask([this, running = running_, runs = runs_] {
      if (!*running) return;
      ++*runs;
      WorkAMillisecond();
      Post();
    });
  }

  EngineView* view_;
  std::shared_ptr<bool> running_ = std::make_shared<bool>(true);
  std::shared_ptr<uint64_t> runs_ = std::make_shared<uint64_t>(0);
};

// Turns the message loop until `done` or the patience is gone.
bool PumpUntil(const std::function<bool()>& done) {
  const uint64_t deadline = GetTickCount64() + kPatienceMilliseconds;
  MSG message;
  while (!done() && GetTickCount64() < deadline) {
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return done();
}

TEST(EngineViewTest, EndlessTasksLetADueTimerThrough) {
  std::unique_ptr<EngineView> view = EngineView::Create(320, 200);
  ASSERT_NE(view, nullptr);
  EndlessTasks tasks(view.get());
  g_timer_fired = false;
  ASSERT_NE(SetTimer(nullptr, 0, 20, OnTimer), 0u);
  EXPECT_TRUE(PumpUntil([] { return g_timer_fired; }));
  EXPECT_GT(tasks.runs(), 0u);
}

TEST(EngineViewTest, ATurnOfTheLoopRunsNoLongerThanItsSlice) {
  std::unique_ptr<EngineView> view = EngineView::Create(320, 200);
  ASSERT_NE(view, nullptr);
  EndlessTasks tasks(view.get());
  // Tasks of a millisecond or more each: a turn holds the loop for its 8 ms
  // slice, so at most 8 of them (9 with a clock that runs ahead), fewer when
  // the machine is busy; never more, however loaded. A longer slice holds
  // back input and timers for longer.
  uint64_t most = 0;
  uint64_t turns = 0;
  MSG message;
  const uint64_t deadline = GetTickCount64() + 500;
  while (GetTickCount64() < deadline && GetMessageW(&message, nullptr, 0, 0)) {
    const uint64_t before = tasks.runs();
    TranslateMessage(&message);
    DispatchMessageW(&message);
    const uint64_t ran = tasks.runs() - before;
    if (ran > 0) ++turns;
    if (ran > most) most = ran;
  }
  EXPECT_GT(turns, 1u);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, 9u);
}

}  // namespace
}  // namespace velko_engine
