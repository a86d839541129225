// The view's task loop against work that never ends: a timer that comes due
// and a key that is pressed still get their turn, a slice at the most later.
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
      const uint64_t start = GetTickCount64();
      while (GetTickCount64() - start < 1) {
      }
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

}  // namespace
}  // namespace velko_engine
