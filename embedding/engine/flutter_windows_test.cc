// Behaviour of flutter_windows.dll that callers rely on, through its C
// interface and the client wrapper classes over it.
#include "flutter_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flutter/binary_messenger.h"
#include "flutter/engine_project.h"
#include "flutter/flutter_view_controller.h"
#include "flutter/plugin_registrar_windows.h"
#include "flutter_secure_storage_windows_plugin.h"
#include "local_notifier_plugin.h"
#include "url_launcher_windows_plugin.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A project folder in the temporary directory: data\flutter_assets,
// data\icudtl.dat and data\app.so holding `script`. Removed at the end.
class TempProject {
 public:
  // The process id keeps parallel test processes apart and the counter keeps projects within one
  // process apart. GetTempPathW ends its path with a backslash, so none is added. Parent folders
  // are created first, since CreateDirectoryW makes one level only.
  explicit TempProject(const std::string& script) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    static int counter = 0;
    root_ = std::wstring(temp) + L"velko_engine_test_" +
            std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(++counter);
    CreateDirectoryW(root_.c_str(), nullptr);
    CreateDirectoryW(data().c_str(), nullptr);
    CreateDirectoryW((data() + L"\\flutter_assets").c_str(), nullptr);
    Write(L"icudtl.dat", "icu");
    Write(L"app.so", script);
  }
  // A test may have swapped app.so or flutter_assets between file and folder, so both kinds of
  // removal are tried on each; the one that does not fit just fails. Contents go before their
  // folders because RemoveDirectoryW removes only empty ones.
  ~TempProject() {
    DeleteFileW((data() + L"\\icudtl.dat").c_str());
    DeleteFileW((data() + L"\\app.so").c_str());
    RemoveDirectoryW((data() + L"\\app.so").c_str());
    RemoveDirectoryW((data() + L"\\flutter_assets").c_str());
    DeleteFileW((data() + L"\\flutter_assets").c_str());
    RemoveDirectoryW(data().c_str());
    RemoveDirectoryW(root_.c_str());
  }

  std::wstring data() const { return root_ + L"\\data"; }
  flutter::EngineProject project() const {
    return flutter::EngineProject(data());
  }

  // Binary mode stores the bytes as given, so a script's "\n" is not turned into "\r\n". ASSERT_NE
  // returns from this function alone, which is why it must return void; the calling test carries
  // on after a failure.
  void Write(const std::wstring& name, const std::string& text) const {
    FILE* file = _wfopen((data() + L"\\" + name).c_str(), L"wb");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }

 private:
  std::wstring root_;
};

// Runs the thread's message loop until `done` holds or `timeout_ms` passes.
bool PumpUntil(const std::function<bool()>& done, DWORD timeout_ms = 10000) {
  // The condition is checked before the clock on each round, so one that already holds succeeds
  // even when the time is up.
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    MSG msg;
    // Empties the whole queue before `done` is asked again, so several messages may be handled
    // between two checks.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Sleeps until a message arrives, but 5 ms at most, so a condition that changes without any
    // message is still noticed.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

// The condition never holds, so PumpUntil handles messages until its timeout; its false result is
// expected and dropped.
void PumpFor(DWORD milliseconds) {
  PumpUntil([] { return false; }, milliseconds);
}

// A plain top-level window that hosts the view, as the runner's window does.
class HostWindow {
 public:
  // WS_OVERLAPPEDWINDOW does not include WS_VISIBLE, so the window starts hidden. The script tests
  // depend on that and call ShowWindow when the program may start.
  HostWindow() {
    hwnd_ = CreateWindowExW(0, L"STATIC", L"Engine Test", WS_OVERLAPPEDWINDOW,
                            10, 10, 640, 480, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  }
  // The window may be gone already, as after a script's close step, hence the check.
  ~HostWindow() {
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  HWND hwnd() const { return hwnd_; }
  // A client area starts at 0,0, so its right and bottom are the width and height the child needs
  // to fill it. As a child, the view's window is destroyed together with the host.
  void Adopt(HWND child) {
    SetParent(child, hwnd_);
    RECT area;
    GetClientRect(hwnd_, &area);
    MoveWindow(child, 0, 0, area.right, area.bottom, TRUE);
  }

 private:
  HWND hwnd_;
};

// Writes its name to the log when destroyed, so the log's order is the order of destruction. The
// log is not owned and must outlive the plugin.
class DestructionFlag : public flutter::Plugin {
 public:
  explicit DestructionFlag(std::vector<std::string>* log, std::string name)
      : log_(log), name_(std::move(name)) {}
  ~DestructionFlag() override { log_->push_back(name_); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// Each case starts from a complete project and breaks one thing, so the reason found on stderr can
// only come from that damage. A failed start must leave a wrapper without engine or view whose
// methods can still be called.
TEST(FlutterWindowsTest, MissingProjectFilesFailTheViewController) {
  static const struct {
    const char* name;
    std::function<void(const TempProject&)> damage;
    const char* reason;
  } kCases[] = {
      {"no assets folder",
       [](const TempProject& p) {
         RemoveDirectoryW((p.data() + L"\\flutter_assets").c_str());
       },
       "assets folder"},
      {"assets is a file",
       [](const TempProject& p) {
         // The folder has to go first, or the file of the same name could not be created.
         RemoveDirectoryW((p.data() + L"\\flutter_assets").c_str());
         p.Write(L"flutter_assets", "x");
       },
       "assets folder"},
      {"no ICU data",
       [](const TempProject& p) {
         DeleteFileW((p.data() + L"\\icudtl.dat").c_str());
       },
       "ICU data"},
      {"no program",
       [](const TempProject& p) {
         DeleteFileW((p.data() + L"\\app.so").c_str());
       },
       "Dart program"},
      {"program is a folder",
       [](const TempProject& p) {
         DeleteFileW((p.data() + L"\\app.so").c_str());
         CreateDirectoryW((p.data() + L"\\app.so").c_str(), nullptr);
       },
       "Dart program"},
      {"program too large",
       [](const TempProject& p) {
         // 16 * 1024 * 1024 + 1 is 16777217 bytes, a single byte more than 16 MiB.
         p.Write(L"app.so", std::string(16 * 1024 * 1024 + 1, '#'));
       },
       "too large"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before the controller and so destroyed after it: the folder is removed once the
    // controller is gone.
    TempProject project("window\n");
    c.damage(project);
    // The capture has to begin before the constructor runs, because the messages are written
    // during construction.
    testing::internal::CaptureStderr();
    flutter::FlutterViewController controller(100, 100, project.project());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(controller.engine(), nullptr);
    EXPECT_EQ(controller.view(), nullptr);
    EXPECT_THAT(errors, HasSubstr(c.reason));
    EXPECT_THAT(errors, HasSubstr("Failed to create view controller.\n"));
    EXPECT_FALSE(controller.HandleTopLevelWindowProc(nullptr, WM_SIZE, 0, 0));
    controller.ForceRedraw();  // harmless without an engine
  }
}

// The null engine is tried directly on the C function, where the whole output is known and
// compared exactly. Through the wrapper the failed start may write lines of its own, so only the
// registrar's message is looked for.
TEST(FlutterWindowsTest, RegistrarWithoutEngineIsNullWithMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(FlutterDesktopEngineGetPluginRegistrar(nullptr, "Plugin"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot get plugin registrar on an engine that isn't running; call "
            "Run first.\n");

  // The same through the wrapper, on a project that could not start.
  TempProject project("");
  DeleteFileW((project.data() + L"\\app.so").c_str());
  testing::internal::CaptureStderr();
  flutter::FlutterEngine engine(project.project());
  EXPECT_EQ(engine.GetRegistrarForPlugin("Plugin"), nullptr);
  EXPECT_EQ(engine.messenger(), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Cannot get plugin registrar on an engine that isn't "
                        "running; call Run first.\n"));
}

TEST(FlutterWindowsTest, OneRegistrarPerNameAndPluginsGoWithTheController) {
  TempProject project("");
  // Declared before the controller because the plugins write into it while they are destroyed.
  std::vector<std::string> destroyed;
  auto controller = std::make_unique<flutter::FlutterViewController>(
      200, 100, project.project());
  ASSERT_NE(controller->engine(), nullptr);
  flutter::FlutterEngine* engine = controller->engine();

  // Asking for "A" again must give the first pointer back, while "B" gets a registrar of its own.
  // The order matters below: A is made before B, so B's plugin is expected to go first.
  FlutterDesktopPluginRegistrarRef first = engine->GetRegistrarForPlugin("A");
  FlutterDesktopPluginRegistrarRef second = engine->GetRegistrarForPlugin("B");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(engine->GetRegistrarForPlugin("A"), first);
  // Every registrar sees the engine's view.
  EXPECT_EQ(FlutterDesktopPluginRegistrarGetView(first),
            FlutterDesktopPluginRegistrarGetView(second));
  EXPECT_NE(FlutterDesktopPluginRegistrarGetView(first), nullptr);

  auto* manager = flutter::PluginRegistrarManager::GetInstance();
  flutter::FlutterView* view =
      manager->GetRegistrar<flutter::PluginRegistrarWindows>(first)->GetView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->GetNativeWindow(), controller->view()->GetNativeWindow());
  manager->GetRegistrar<flutter::PluginRegistrarWindows>(first)->AddPlugin(
      std::make_unique<DestructionFlag>(&destroyed, "a"));
  manager->GetRegistrar<flutter::PluginRegistrarWindows>(second)->AddPlugin(
      std::make_unique<DestructionFlag>(&destroyed, "b"));
  // A plugin with a channel: its handler is removed with it.
  manager->GetRegistrar<flutter::PluginRegistrarWindows>(second)
      ->messenger()
      ->SetMessageHandler(
          "ch", [](const uint8_t*, size_t, flutter::BinaryReply reply) {
            reply(nullptr, 0);
          });
  // AddPlugin took both plugins over, so an empty log shows they are still held by their
  // registrars and not destroyed early.
  EXPECT_TRUE(destroyed.empty());
  // The plugin libraries register the way the host does it.
  FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
      engine->GetRegistrarForPlugin("FlutterSecureStorageWindowsPlugin"));
  LocalNotifierPluginRegisterWithRegistrar(
      engine->GetRegistrarForPlugin("LocalNotifierPlugin"));
  UrlLauncherWindowsRegisterWithRegistrar(
      engine->GetRegistrarForPlugin("UrlLauncherWindows"));
  UrlLauncherWindowsRegisterWithRegistrar(nullptr);  // ignored

  // Ends the engine and its registrars; `engine`, `first`, `second` and `view` must not be used
  // after this.
  controller.reset();
  // Newest registrar first.
  EXPECT_THAT(destroyed, ElementsAre("b", "a"));
}

TEST(FlutterWindowsTest, NextFrameCallbackRunsOnceAfterAFrame) {
  TempProject project("");
  flutter::FlutterViewController controller(200, 100, project.project());
  ASSERT_NE(controller.engine(), nullptr);
  int calls = 0;
  controller.engine()->SetNextFrameCallback([&calls] { ++calls; });
  EXPECT_EQ(calls, 0);  // never inside the call that sets it
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));

  // Later frames do not call it again.
  controller.ForceRedraw();
  // The size message goes straight to the view's window as a second cause for a frame besides the
  // forced redraw. The pumping that follows gives a wrong extra call time to show up.
  SendMessageW(controller.view()->GetNativeWindow(), WM_SIZE, 0, 0);
  PumpFor(200);
  EXPECT_EQ(calls, 1);

  // A new callback waits for the next frame, which a forced redraw brings.
  int second_calls = 0;
  controller.engine()->SetNextFrameCallback([&] { ++second_calls; });
  controller.ForceRedraw();
  ASSERT_TRUE(PumpUntil([&] { return second_calls == 1; }));
  PumpFor(100);
  // The first count must still be 1: a new callback does not bring the used one back.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second_calls, 1);
}

TEST(FlutterWindowsTest, TopLevelHookHandlesOnlyColourChanges) {
  TempProject project("");
  flutter::FlutterViewController controller(200, 100, project.project());
  ASSERT_NE(controller.view(), nullptr);
  HostWindow host;
  // An optional holding 0 means the message was handled with result 0, which is different from an
  // empty optional, meaning not handled.
  EXPECT_EQ(
      controller.HandleTopLevelWindowProc(host.hwnd(), WM_SYSCOLORCHANGE, 0, 0),
      std::optional<LRESULT>(0));
  for (UINT message : {WM_SIZE, WM_ACTIVATE, WM_DESTROY, WM_FONTCHANGE,
                       WM_DPICHANGED, WM_CLOSE}) {
    SCOPED_TRACE(message);
    // Tests whether the optional is empty, not its value; a handled message with result 0 would
    // count as true and fail here.
    EXPECT_FALSE(
        controller.HandleTopLevelWindowProc(host.hwnd(), message, 0, 0));
  }
  // Nothing is compared after this; the test only requires that the reload and the messages it may
  // cause run through.
  controller.engine()->ReloadSystemFonts();
  PumpFor(50);
}

TEST(FlutterWindowsTest, ScriptRunsOnceTheHostWindowIsVisible) {
  TempProject project(
      "# echo, a channel without handler, bad steps, the window\n"
      "send test.echo 0C02\n"
      "send test.none\n"
      "send test.silent ff\n"
      "bogus step\n"
      "window\n"
      "args\n");
  flutter::EngineProject engine_project = project.project();
  // A space, an empty string and a character of four UTF-8 bytes must arrive unchanged. The output
  // shows them in hex: "a b" is 61 20 62, the empty one is blank.
  engine_project.set_dart_entrypoint_arguments({"a b", "", "\xF0\x9F\x98\x80"});
  flutter::FlutterViewController controller(200, 100, engine_project);
  ASSERT_NE(controller.engine(), nullptr);
  flutter::BinaryMessenger* messenger = controller.engine()->messenger();
  // Sends the same bytes back, so 0C02 is expected in the reply line. test.none gets no handler on
  // purpose and is expected to yield an empty reply.
  messenger->SetMessageHandler(
      "test.echo", [](const uint8_t* message, size_t size,
                      flutter::BinaryReply reply) { reply(message, size); });
  // Drops the reply without calling it, which the script must report as "noreply" instead of
  // waiting forever.
  messenger->SetMessageHandler(
      "test.silent", [](const uint8_t*, size_t, flutter::BinaryReply) {});

  HostWindow host;
  host.Adopt(controller.view()->GetNativeWindow());
  bool framed = false;
  controller.engine()->SetNextFrameCallback([&] { framed = true; });
  testing::internal::CaptureStdout();
  // Waiting for a frame first proves the engine is up, so the silence checked next comes from the
  // hidden window and not from a slow start.
  ASSERT_TRUE(PumpUntil([&] { return framed; }));
  // Hidden: the program waits.
  PumpFor(150);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Started before the window is shown, so that the script's first lines are not missed.
  testing::internal::CaptureStdout();
  ShowWindow(host.hwnd(), SW_SHOWNORMAL);
  RECT rect;
  GetWindowRect(host.hwnd(), &rect);
  std::string output;
  // Reading the captured text also ends the capture, so each check appends what came and starts
  // another. Once "dart: done" is found none is started, which leaves stdout restored.
  PumpUntil([&] {
    output += testing::internal::GetCapturedStdout();
    if (output.find("dart: done") != std::string::npos) return true;
    testing::internal::CaptureStdout();
    return false;
  });
  // Line ends are the C runtime's text mode ones.
  std::string text;
  for (char c : output) {
    if (c != '\r') text += c;
  }
  // The window line is built from the real rectangle: corners 10,10 and 650,490 would give "10 10
  // 640 480", the size being right minus left and bottom minus top.
  EXPECT_EQ(text,
            "dart: reply test.echo 0C02\n"
            "dart: reply test.none \n"
            "dart: noreply test.silent\n"
            "dart: error 5 unknown step \"bogus\"\n"
            "dart: window " +
                std::to_string(rect.left) + " " + std::to_string(rect.top) +
                " " + std::to_string(rect.right - rect.left) + " " +
                std::to_string(rect.bottom - rect.top) +
                " 1\n"
                "dart: args 3\n"
                "dart: arg 0 612062\n"
                "dart: arg 1 \n"
                "dart: arg 2 F09F9880\n"
                "dart: done\n");
}

TEST(FlutterWindowsTest, CloseStepClosesTheHostWindow) {
  TempProject project("sleep 20\nclose\n");
  flutter::FlutterViewController controller(200, 100, project.project());
  ASSERT_NE(controller.view(), nullptr);
  HostWindow host;
  host.Adopt(controller.view()->GetNativeWindow());
  // The script waits for a visible host, so the sleep and close steps run only after this.
  ShowWindow(host.hwnd(), SW_SHOWNORMAL);
  testing::internal::CaptureStdout();
  // The STATIC class destroys the window on WM_CLOSE (default handling).
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(host.hwnd()); }));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("dart: done"));
  // The view went with its parent; the controller copes.
  EXPECT_EQ(controller.view()->GetNativeWindow(), nullptr);
  controller.ForceRedraw();
}

// A null monitor gives the default of 96 before the system is asked. For a real monitor 96 is the
// lower bound, as it stands for 100% scaling and is also the fallback.
TEST(FlutterWindowsTest, MonitorDpiFallsBackTo96) {
  EXPECT_EQ(FlutterDesktopGetDpiForMonitor(nullptr), 96u);
  // MONITOR_DEFAULTTONEAREST yields a monitor even if the point lies on none.
  const POINT origin = {10, 10};
  EXPECT_GE(FlutterDesktopGetDpiForMonitor(
                MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST)),
            96u);
  FlutterDesktopResyncOutputStreams();
}

}  // namespace
