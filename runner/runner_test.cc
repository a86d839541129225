// Unit tests of the host's window classes and process utilities, against the
// in-process fake engine (testing/fake_engine.h). Runs under Wine.
#include <flutter/engine_project.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "flutter_window.h"
#include "testing/fake_engine.h"
#include "utils.h"
#include "win32_window.h"

namespace {

constexpr wchar_t kClassName[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

bool ClassRegistered() {
  WNDCLASSEXW info{};
  info.cbSize = sizeof(info);
  return GetClassInfoExW(GetModuleHandleW(nullptr), kClassName, &info) != 0;
}

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// Records what the base class hands to its hooks.
class RecordingWindow : public Win32Window {
 public:
  std::vector<UINT> messages;
  bool handle_set_at_create = false;
  int teardowns = 0;

  using Win32Window::HandleMessage;

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam,
                        LPARAM lparam) override {
    messages.push_back(message);
    if (message == WM_CREATE) handle_set_at_create = GetHandle() == window;
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }
  void OnTeardown() override { ++teardowns; }
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_engine::Reset(); }
  void TearDown() override {
    fake_engine::Reset();
    // Drop messages (such as a posted quit) left by a test.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
};

TEST_F(RunnerTest, WideToUtf8) {
  static const struct {
    const char* name;
    std::wstring input;
    std::string want;
  } kCases[] = {
      {"empty", L"", ""},
      {"ascii", L"word", "word"},
      {"cyrillic", L"\u041f\u0440\u0438", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"emoji (surrogate pair)", L"\xd83d\xde42", "\xf0\x9f\x99\x82"},
      {"unpaired high surrogate",
       L"a\xd83d"
       L"b",
       ""},
      {"unpaired low surrogate", L"\xde42", ""},
      {"stops at the first NUL", std::wstring(L"ab\0cd", 5), "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToUtf8(c.input.c_str()), c.want);
  }
  EXPECT_EQ(WideToUtf8(nullptr), "");
}

TEST_F(RunnerTest, WideToUtf8ReadsAtMost32767Units) {
  const std::wstring longer(40000, L'x');
  EXPECT_EQ(WideToUtf8(longer.c_str()), std::string(32767, 'x'));
}

TEST_F(RunnerTest, MessagesBeforeNcCreateAreNotRouted) {
  RecordingWindow window;
  ASSERT_TRUE(window.OpenWindow(L"routing", {10, 10}, {300, 200}));
  HWND handle = window.GetHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(handle, GWLP_USERDATA),
            reinterpret_cast<LONG_PTR>(static_cast<Win32Window*>(&window)));
  // WM_GETMINMAXINFO comes before WM_NCCREATE, which binds the object: the
  // first message the object sees is a later one, and never WM_NCCREATE.
  ASSERT_FALSE(window.messages.empty());
  EXPECT_NE(window.messages.front(), static_cast<UINT>(WM_GETMINMAXINFO));
  for (UINT message : window.messages)
    EXPECT_NE(message, static_cast<UINT>(WM_NCCREATE));
  EXPECT_TRUE(window.handle_set_at_create);
  EXPECT_FALSE(IsWindowVisible(handle));
}

TEST_F(RunnerTest, WindowIsScaledForTheMonitorDpiTruncatingTowardZero) {
  static const struct {
    UINT dpi;
    WindowPoint origin;
    WindowSize size;
    RECT want;  // left, top, right, bottom
  } kCases[] = {
      {96, {10, 10}, {301, 203}, {10, 10, 311, 213}},
      // 12.5 -> 12, 376.25 -> 376, 253.75 -> 253; -12.5 -> -12, not -13.
      {120, {-10, 10}, {301, 203}, {-12, 12, -12 + 376, 12 + 253}},
      {144, {10, 10}, {301, 203}, {15, 15, 15 + 451, 15 + 304}},
      {168, {10, 10}, {201, 151}, {17, 17, 17 + 351, 17 + 264}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dpi);
    fake_engine::State().dpi = c.dpi;
    Win32Window window;
    ASSERT_TRUE(window.OpenWindow(L"dpi", c.origin, c.size));
    const RECT got = WindowRect(window.GetHandle());
    EXPECT_EQ(got.left, c.want.left);
    EXPECT_EQ(got.top, c.want.top);
    EXPECT_EQ(got.right, c.want.right);
    EXPECT_EQ(got.bottom, c.want.bottom);
  }
}

TEST_F(RunnerTest, DpiChangeTakesExactlyTheSuggestedRectangle) {
  Win32Window window;
  ASSERT_TRUE(window.OpenWindow(L"dpi change", {10, 10}, {300, 200}));
  RECT suggested{40, 30, 40 + 375, 30 + 250};
  EXPECT_EQ(
      SendMessageW(window.GetHandle(), WM_DPICHANGED, MAKEWPARAM(120, 120),
                   reinterpret_cast<LPARAM>(&suggested)),
      0);
  const RECT got = WindowRect(window.GetHandle());
  EXPECT_EQ(got.left, suggested.left);
  EXPECT_EQ(got.top, suggested.top);
  EXPECT_EQ(got.right, suggested.right);
  EXPECT_EQ(got.bottom, suggested.bottom);
}

TEST_F(RunnerTest, ClassIsRegisteredOnceAndGoesWithTheLastWindowObject) {
  auto first = std::make_unique<Win32Window>();
  {
    Win32Window second;
    ASSERT_TRUE(first->OpenWindow(L"first", {10, 10}, {200, 150}));
    ASSERT_TRUE(second.OpenWindow(L"second", {20, 20}, {200, 150}));
    EXPECT_TRUE(ClassRegistered());
    // Destroying a native window while objects live keeps the class.
    first->Teardown();
    EXPECT_TRUE(ClassRegistered());
  }
  // The second object is gone, the first still lives.
  EXPECT_TRUE(ClassRegistered());
  ASSERT_TRUE(first->OpenWindow(L"again", {10, 10}, {200, 150}));
  first.reset();
  EXPECT_FALSE(ClassRegistered());
}

TEST_F(RunnerTest, TeardownOfAnOpenWindowRunsOnTeardownTwice) {
  RecordingWindow window;
  ASSERT_TRUE(window.OpenWindow(L"teardown", {10, 10}, {200, 150}));
  HWND handle = window.GetHandle();
  window.teardowns = 0;  // OpenWindow starts with a teardown of its own
  window.Teardown();
  EXPECT_EQ(window.teardowns, 2);  // directly, then from WM_DESTROY
  EXPECT_EQ(window.GetHandle(), nullptr);
  EXPECT_FALSE(IsWindow(handle));
  window.Teardown();  // nothing left to destroy
  EXPECT_EQ(window.teardowns, 3);
}

TEST_F(RunnerTest, DestroyingTheWindowPostsQuitOnlyWhenAsked) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit);
    Win32Window window;
    ASSERT_TRUE(window.OpenWindow(L"quit", {10, 10}, {200, 150}));
    window.SetQuitWhenClosed(quit);
    SendMessageW(window.GetHandle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(window.GetHandle(), nullptr);
    MSG message;
    EXPECT_EQ(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0,
              quit);
  }
}

flutter::EngineProject TestProject() { return flutter::EngineProject(L"data"); }

RECT ClientRect(HWND window) {
  RECT rect{};
  GetClientRect(window, &rect);
  return rect;
}

TEST_F(RunnerTest,
       FlutterWindowRegistersPluginsThenAttachesViewThenShowsOnFrame) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"flutter", {10, 10}, {400, 300}));
  HWND handle = window.GetHandle();
  const auto& state = fake_engine::State();

  // The registrar names, byte for byte and in order; each plugin gets the
  // handle of its own name, before the view is the window's child.
  const std::vector<std::string> kNames = {
      "FirebaseCorePluginCApi", "FlutterSecureStorageWindowsPlugin",
      "LocalNotifierPlugin", "UrlLauncherWindows"};
  EXPECT_EQ(state.registrar_requests, kNames);
  ASSERT_EQ(state.plugin_registrations.size(), kNames.size());
  for (size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(state.plugin_registrations[i].plugin, kNames[i]);
    EXPECT_EQ(state.plugin_registrations[i].registrar,
              fake_engine::RegistrarFor(kNames[i]));
    EXPECT_NE(state.plugin_registrations[i].view_parent, handle);
  }

  // The view fills the client area, and the window waits for a frame.
  EXPECT_EQ(GetAncestor(state.view_window, GA_PARENT), handle);
  const RECT client = ClientRect(handle);
  const RECT view = ClientRect(state.view_window);
  EXPECT_EQ(view.right, client.right);
  EXPECT_EQ(view.bottom, client.bottom);
  EXPECT_EQ(state.redraws, 1);
  EXPECT_FALSE(IsWindowVisible(handle));

  EXPECT_TRUE(fake_engine::PaintFrame());
  EXPECT_TRUE(IsWindowVisible(handle));
  EXPECT_FALSE(IsZoomed(handle));
}

TEST_F(RunnerTest, MessageHandledByTheEngineNeverReachesTheBaseHandling) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"hook", {10, 10}, {400, 300}));
  HWND handle = window.GetHandle();
  HWND view = fake_engine::State().view_window;
  const RECT before = ClientRect(view);

  // The engine claims WM_SIZE: the view keeps its size.
  fake_engine::State().handled_message = WM_SIZE;
  SetWindowPos(handle, nullptr, 0, 0, 600, 500, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(ClientRect(view).right, before.right);
  EXPECT_EQ(ClientRect(view).bottom, before.bottom);

  // Let through, the same message resizes the view to the client area.
  fake_engine::State().handled_message = 0;
  SetWindowPos(handle, nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(ClientRect(view).right, ClientRect(handle).right);
  EXPECT_EQ(ClientRect(view).bottom, ClientRect(handle).bottom);

  // A claimed WM_CLOSE never reaches the default handling: the window is not
  // destroyed and no quit message is posted.
  fake_engine::State().handled_message = WM_CLOSE;
  window.SetQuitWhenClosed(true);
  SendMessageW(handle, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(handle));
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  fake_engine::State().handled_message = 0;
}

TEST_F(RunnerTest, FontChangeReloadsFontsAndStillReachesTheWindow) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"fonts", {10, 10}, {400, 300}));
  SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(fake_engine::State().font_reloads, 1);
}

TEST_F(RunnerTest, ClosingShutsTheEngineDownOnceAndLaterMessagesSkipTheHook) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"close", {10, 10}, {400, 300}));
  window.SetQuitWhenClosed(true);
  SendMessageW(window.GetHandle(), WM_CLOSE, 0, 0);
  const auto& state = fake_engine::State();
  EXPECT_EQ(state.controllers_destroyed, 1);
  // WM_DESTROY went to the hook; nothing after it did.
  ASSERT_FALSE(state.hooked_messages.empty());
  EXPECT_EQ(state.hooked_messages.back(), static_cast<UINT>(WM_DESTROY));
  MSG message;
  EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

  // Teardown again, then destruction: the engine is not shut down twice.
  window.Teardown();
  EXPECT_EQ(state.controllers_destroyed, 1);
}

// Watches a window from outside its procedure, whatever the C++ object's
// state: which messages arrived, and which of them ended with Windows
// reporting an invalid window handle (a call on a dead handle) before the
// window was destroyed.
class DeadHandleProbe {
 public:
  explicit DeadHandleProbe(HWND window) : window_(window) {
    Current() = this;
    previous_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Procedure)));
  }
  ~DeadHandleProbe() {
    if (IsWindow(window_)) {
      SetWindowLongPtrW(window_, GWLP_WNDPROC,
                        reinterpret_cast<LONG_PTR>(previous_));
    }
    Current() = nullptr;
  }

  std::vector<UINT> seen;
  std::vector<UINT> failed_on_dead_handle;

 private:
  static DeadHandleProbe*& Current() {
    static DeadHandleProbe* probe = nullptr;
    return probe;
  }
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) {
    DeadHandleProbe* probe = Current();
    probe->seen.push_back(message);
    if (message == WM_DESTROY) probe->destroyed_ = true;
    SetLastError(ERROR_SUCCESS);
    const LRESULT result =
        CallWindowProcW(probe->previous_, window, message, wparam, lparam);
    // After WM_DESTROY the default handling runs on the cleared handle.
    if (!probe->destroyed_ && GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
      probe->failed_on_dead_handle.push_back(message);
    }
    return result;
  }

  HWND window_;
  WNDPROC previous_ = nullptr;
  bool destroyed_ = false;
};

bool Contains(const std::vector<UINT>& messages, UINT message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

TEST_F(RunnerTest, MessagesAfterTheViewIsGoneTouchNoDeadHandle) {
  // The engine tears its view down while the window lives on; resizing and
  // activating the window afterwards must not reach for the view.
  {
    FlutterWindow window(TestProject());
    ASSERT_TRUE(window.OpenWindow(L"view gone", {10, 10}, {400, 300}));
    ASSERT_TRUE(fake_engine::PaintFrame());
    HWND handle = window.GetHandle();
    DeadHandleProbe probe(handle);
    ASSERT_TRUE(DestroyWindow(fake_engine::State().view_window));
    SetWindowPos(handle, nullptr, 0, 0, 500, 420, SWP_NOMOVE | SWP_NOZORDER);
    SendMessageW(handle, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_TRUE(Contains(probe.seen, WM_SIZE));
    EXPECT_TRUE(Contains(probe.seen, WM_ACTIVATE));
    EXPECT_EQ(probe.failed_on_dead_handle, std::vector<UINT>());
  }
  // The window object goes while its window is shown and active, as when the
  // message loop ends without a close: the view goes first, then destroying
  // the window deactivates it.
  {
    auto window = std::make_unique<FlutterWindow>(TestProject());
    ASSERT_TRUE(window->OpenWindow(L"object gone", {10, 10}, {400, 300}));
    ASSERT_TRUE(fake_engine::PaintFrame());
    HWND handle = window->GetHandle();
    SetForegroundWindow(handle);
    ASSERT_EQ(GetActiveWindow(), handle);
    DeadHandleProbe probe(handle);
    window.reset();
    EXPECT_TRUE(Contains(probe.seen, WM_ACTIVATE));
    EXPECT_EQ(probe.failed_on_dead_handle, std::vector<UINT>());
  }
}

TEST_F(RunnerTest, DestroyingAnOpenFlutterWindowShutsTheEngineDownOnce) {
  {
    FlutterWindow window(TestProject());
    ASSERT_TRUE(window.OpenWindow(L"destroy", {10, 10}, {400, 300}));
  }
  EXPECT_EQ(fake_engine::State().controllers_destroyed, 1);
  EXPECT_FALSE(ClassRegistered());
}

TEST_F(RunnerTest, FailedViewLeavesOpenWindowFalseWithoutPluginsOrWindow) {
  fake_engine::State().fail_engine_creation = true;
  testing::internal::CaptureStderr();
  FlutterWindow window(TestProject());
  EXPECT_FALSE(window.OpenWindow(L"failed", {10, 10}, {400, 300}));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Failed to create view controller."),
            std::string::npos);
  EXPECT_TRUE(fake_engine::State().registrar_requests.empty());
  EXPECT_TRUE(fake_engine::State().plugin_registrations.empty());
  EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
  // Messages to the half-made window are harmless.
  SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(fake_engine::State().font_reloads, 0);
}

}  // namespace
