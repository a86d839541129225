/*
 * Hosts a Dart program given as a channel script: it checks the files, plays the script with a
 * ScriptRunner and carries out the runner's requests on the real window, message loop and standard
 * streams. Create builds the messenger and the runner, and Run attaches the view and asks for a
 * frame. The painted frame calls the application's callback and then starts the script, once the
 * top-level window is visible. From there the runner calls back into the engine for messages,
 * timers, window actions and output. Shutdown ends all this in a fixed order, and view_ stays null
 * until Run, so the methods that need it test it.
 */
#include "windows_engine.h"

#include <cstdio>
#include <utility>

#include "channel_script.h"
#include "deliberate_crash.h"
#include "deliberate_freeze.h"
#include "engine_files.h"

namespace velko_engine {

// Returns null when a file check or reading the program fails, before an engine exists, so a
// failure leaves nothing to undo.
std::unique_ptr<WindowsEngine> WindowsEngine::Create(
    const FlutterDesktopEngineProperties& properties) {
  const std::wstring folder = ExecutableFolder();
  const std::wstring assets = Resolve(folder, properties.assets_path);
  const std::wstring icu_data = Resolve(folder, properties.icu_data_path);
  const std::wstring program = Resolve(folder, properties.aot_library_path);
  if (!IsFolder(assets)) {
    PrintError("the assets folder " + WideToUtf8(assets) +
               " is missing or not a folder");
    return nullptr;
  }
  if (!IsFile(icu_data)) {
    PrintError("the ICU data file " + WideToUtf8(icu_data) + " is missing");
    return nullptr;
  }
  if (!IsFile(program)) {
    PrintError("the Dart program " + WideToUtf8(program) + " is missing");
    return nullptr;
  }
  std::string text;
  if (!ReadProgram(program, &text)) return nullptr;

  std::unique_ptr<WindowsEngine> engine(new WindowsEngine());
  engine->aot_library_path_ = program;
  // A null argv or a null entry becomes an empty string, which keeps the count: argc 2 with a null
  // argv gives two empty arguments.
  for (int i = 0; i < properties.dart_entrypoint_argc; ++i) {
    const char* argument = properties.dart_entrypoint_argv != nullptr
                               ? properties.dart_entrypoint_argv[i]
                               : nullptr;
    engine->arguments_.emplace_back(argument != nullptr ? argument : "");
  }
  engine->messenger_ = std::make_unique<EngineMessenger>();
  // The engine itself is the runner's host, passed as a raw pointer. Handing the unique_ptr to the
  // caller does not move the object, so that pointer stays valid.
  engine->runner_ = std::make_unique<ScriptRunner>(
      ParseChannelScript(text), engine->arguments_, engine.get());
  return engine;
}

// alive_ turns false first, so that OnFramePainted, which holds its own reference to the flag, can
// tell that the engine went away during the callback. Shutdown still uses the messenger and the
// runner, so they are released after it.
WindowsEngine::~WindowsEngine() {
  *alive_ = false;
  Shutdown();
  messenger_.reset();
  runner_.reset();
}

// `view` must not be null. Registrars handed out before this call have no view yet and receive it
// here; later ones get it in GetRegistrar.
void WindowsEngine::Run(EngineView* view) {
  running_ = true;
  view_ = view;
  for (auto& entry : registrars_) entry.second->set_view(view_);
  view_->SetSubtitle("Dart program " + WideToUtf8(FileName(aot_library_path_)) +
                     ", " + std::to_string(arguments_.size()) +
                     " entry-point arguments");
  // The observer is in place before the frame is requested, because that first painted frame is
  // what sets the script going.
  view_->set_frame_observer([this] { OnFramePainted(); });
  view_->ScheduleFrame();
}

void WindowsEngine::Shutdown() {
  if (shut_down_) return;
  // Set before the teardown, so that calls made back into the engine from here on, such as
  // GetRegistrar in a plugin's destructor, return early.
  shut_down_ = true;
  // The live input's callback holds a raw pointer to the runner, so the input goes before the
  // runner is stopped.
  live_input_.reset();
  if (runner_) runner_->Stop();
  next_frame_callback_ = nullptr;
  // Newest first, while the messenger is still there for the plugins'
  // destructors.
  while (!registrar_order_.empty()) {
    // The lookup succeeds because GetRegistrar adds a name to both containers together. The
    // registrar is taken out of both before it is destroyed, so code run by its destructor finds
    // them consistent.
    auto it = registrars_.find(registrar_order_.back());
    registrar_order_.pop_back();
    std::unique_ptr<EngineRegistrar> registrar = std::move(it->second);
    registrars_.erase(it);
    registrar.reset();
  }
  if (view_ != nullptr) view_->set_frame_observer(nullptr);
}

// Asking again with the same name returns the same registrar. The name joins registrar_order_ only
// on creation, so Shutdown meets it once.
FlutterDesktopPluginRegistrarRef WindowsEngine::GetRegistrar(
    const std::string& plugin_name) {
  if (shut_down_) return nullptr;
  auto it = registrars_.find(plugin_name);
  if (it == registrars_.end()) {
    auto registrar =
        std::make_unique<EngineRegistrar>(messenger_.get(), plugin_name);
    registrar->set_view(view_);
    it = registrars_.emplace(plugin_name, std::move(registrar)).first;
    registrar_order_.push_back(plugin_name);
  }
  return it->second->ref();
}

// Holds one callback for one frame: a second call before the next painted frame replaces the
// first. It does not request a frame itself.
void WindowsEngine::SetNextFrameCallback(FlutterDesktopFrameCallback callback,
                                         void* user_data) {
  if (shut_down_) return;
  next_frame_callback_ = callback;
  next_frame_user_data_ = user_data;
}

void WindowsEngine::ReloadSystemFonts() {
  // Counted even without a view, since the script reads this number through FontReloads.
  ++font_reloads_;
  if (view_ != nullptr) view_->ReloadFonts();
}

void WindowsEngine::ForceRedraw() {
  if (view_ != nullptr) view_->ScheduleFrame();
}

bool WindowsEngine::HandleTopLevelWindowProc(HWND /*hwnd*/, UINT message,
                                             WPARAM /*wparam*/,
                                             LPARAM /*lparam*/,
                                             LRESULT* result) {
  // Without a view, or for other messages, the result is false and *result is left untouched.
  if (message == WM_SYSCOLORCHANGE && view_ != nullptr) {
    view_->ReloadColors();
    *result = 0;
    return true;
  }
  return false;
}

void WindowsEngine::OnFramePainted() {
  if (shut_down_) return;
  if (next_frame_callback_ != nullptr) {
    FlutterDesktopFrameCallback callback = next_frame_callback_;
    void* user_data = next_frame_user_data_;
    // Cleared before the call, so the callback can register itself or another one for the
    // following frame without that being wiped out afterwards.
    next_frame_callback_ = nullptr;
    next_frame_user_data_ = nullptr;
    const std::shared_ptr<bool> alive = alive_;
    callback(user_data);
    // The local copy of the flag is tested first, because shut_down_ is a member and may be read
    // only if the engine still exists.
    if (!*alive || shut_down_) return;  // the callback ended the engine
  }
  StartScriptWhenVisible();
}

void WindowsEngine::StartScriptWhenVisible() {
  if (shut_down_ || view_ == nullptr || runner_->started()) return;
  HWND top = view_->TopLevelWindow();
  if (top != nullptr && IsWindowVisible(top)) {
    runner_->Start();
    return;
  }
  // Frames painted during the wait lead here again; the flag keeps them from starting a second
  // timer. The timer clears it before trying again, so that the retry can set the next one.
  if (visibility_poll_pending_) return;
  visibility_poll_pending_ = true;
  view_->StartTimer(kVisibilityPoll, [this] {
    visibility_poll_pending_ = false;
    StartScriptWhenVisible();
  });
}

void WindowsEngine::SendFromDart(
    const std::string& channel, const std::vector<uint8_t>& message,
    std::function<void(ScriptRunner::Reply)> on_done) {
  messenger_->DeliverFromDart(channel, message.data(), message.size(),
                              std::move(on_done));
}

void WindowsEngine::PostTask(std::function<void()> task) {
  // Without a view the task is dropped, not run. The script is started by StartScriptWhenVisible,
  // which requires a view.
  if (view_ != nullptr) view_->PostTask(std::move(task));
}

void WindowsEngine::StartTimer(uint32_t milliseconds,
                               std::function<void()> task) {
  if (view_ != nullptr) view_->StartTimer(milliseconds, std::move(task));
}

ScriptRunner::WindowState WindowsEngine::MainWindowState() {
  ScriptRunner::WindowState state;
  HWND top = view_ != nullptr ? view_->TopLevelWindow() : nullptr;
  RECT rect = {};
  // Without a window the default state is returned. Otherwise the values are the outer frame in
  // screen coordinates: left 12 and right 1612 give a width of 1600.
  if (top == nullptr || !GetWindowRect(top, &rect)) return state;
  state.x = rect.left;
  state.y = rect.top;
  state.width = rect.right - rect.left;
  state.height = rect.bottom - rect.top;
  state.visible = IsWindowVisible(top) != FALSE;
  return state;
}

void WindowsEngine::CloseMainWindow() {
  HWND top = view_ != nullptr ? view_->TopLevelWindow() : nullptr;
  // Posted, not sent, so the window handles WM_CLOSE in a later turn of the loop and the script
  // steps right after `close` can still run.
  if (top != nullptr) PostMessageW(top, WM_CLOSE, 0, 0);
}

void WindowsEngine::QuitMessageLoop() { PostQuitMessage(0); }

void WindowsEngine::ActOnMainWindow(const ScriptStep& step) {
  HWND top = view_ != nullptr ? view_->TopLevelWindow() : nullptr;
  if (top == nullptr) return;
  switch (step.kind) {
    case ScriptStep::Kind::kResize:
      SetWindowPos(top, nullptr, 0, 0, step.width, step.height,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    case ScriptStep::Kind::kDpi: {
      // As Windows suggests it: the outer size scaled from the old DPI to
      // the new one, the top-left corner kept.
      if (window_dpi_ == 0) {
        window_dpi_ = static_cast<int>(FlutterDesktopGetDpiForMonitor(
            MonitorFromWindow(top, MONITOR_DEFAULTTONEAREST)));
      }
      RECT rect = {};
      GetWindowRect(top, &rect);
      RECT suggested = rect;
      suggested.right =
          rect.left + MulDiv(rect.right - rect.left, step.dpi, window_dpi_);
      suggested.bottom =
          rect.top + MulDiv(rect.bottom - rect.top, step.dpi, window_dpi_);
      window_dpi_ = step.dpi;
      const WORD dpi = static_cast<WORD>(step.dpi);
      // SendMessageW returns only after the window has handled the message, so the pointer to the
      // local `suggested` stays valid throughout. Both words of wparam carry the same DPI, for x
      // and y.
      SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                   reinterpret_cast<LPARAM>(&suggested));
      break;
    }
    case ScriptStep::Kind::kFontChange:
      SendMessageW(top, WM_FONTCHANGE, 0, 0);
      break;
    case ScriptStep::Kind::kActivate:
      // The focus is gone, as after a switch to another program; the
      // activation is the window's chance to take it back.
      SetFocus(nullptr);
      SendMessageW(top, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), 0);
      break;
    case ScriptStep::Kind::kMinimize:
      ShowWindow(top, SW_MINIMIZE);
      break;
    case ScriptStep::Kind::kRestore:
      ShowWindow(top, SW_RESTORE);
      break;
    default:
      break;
  }
}

ScriptRunner::ViewState WindowsEngine::MainViewState() {
  ScriptRunner::ViewState state;
  HWND view = view_ != nullptr ? view_->hwnd() : nullptr;
  HWND top = view_ != nullptr ? view_->TopLevelWindow() : nullptr;
  RECT rect = {};
  RECT client = {};
  if (view == nullptr || top == nullptr || !GetWindowRect(view, &rect) ||
      !GetClientRect(top, &client)) {
    return state;
  }
  // A null source window means screen coordinates. The RECT is converted as two points into the
  // client area of the top-level window, so a view that fills it from the corner reports 0 0.
  MapWindowPoints(nullptr, top, reinterpret_cast<POINT*>(&rect), 2);
  state.x = rect.left;
  state.y = rect.top;
  state.width = rect.right - rect.left;
  state.height = rect.bottom - rect.top;
  state.visible = IsWindowVisible(view) != FALSE;
  state.client_width = client.right - client.left;
  state.client_height = client.bottom - client.top;
  return state;
}

ScriptRunner::Focus WindowsEngine::FocusOwner() {
  // GetFocus knows only the calling thread's windows, so focus in another program shows as kNone,
  // and kOther is another window of this thread.
  HWND focus = GetFocus();
  if (focus == nullptr) return ScriptRunner::Focus::kNone;
  if (view_ != nullptr && focus == view_->hwnd()) {
    return ScriptRunner::Focus::kView;
  }
  if (view_ != nullptr && focus == view_->TopLevelWindow()) {
    return ScriptRunner::Focus::kWindow;
  }
  return ScriptRunner::Focus::kOther;
}

int WindowsEngine::FontReloads() { return font_reloads_; }

void WindowsEngine::StartLiveInput() {
  ScriptRunner* runner = runner_.get();
  live_input_ = LiveInput::Start([runner] { runner->LiveInputReady(); });
  if (!live_input_) {
    PrintError("cannot read standard input");
    // With live_input_ null, ReadLiveLine reports the end, so this notice lets the script go on
    // with the steps after `live`. It is posted so that the runner is not re-entered from within
    // its own `live` step.
    PostTask([runner] { runner->LiveInputReady(); });
  }
}

ScriptRunner::LiveLine WindowsEngine::ReadLiveLine() {
  if (live_input_) return live_input_->Take();
  ScriptRunner::LiveLine ended;
  ended.status = ScriptRunner::LiveLine::Status::kEnded;
  return ended;
}

void WindowsEngine::Crash(CrashKind kind) {
  // What the script printed so far is out before the program ends.
  std::fflush(stdout);
  // This kind takes effect at exit: it is armed, the loop is told to quit, and the call returns to
  // the script. The other kinds go straight to CrashOnPurpose.
  if (kind == CrashKind::kAtExit) {
    ArmCrashAtExit();
    QuitMessageLoop();
    return;
  }
  CrashOnPurpose(kind);
}

void WindowsEngine::Freeze(uint32_t milliseconds) {
  // What the script printed so far is out before the window stops
  // responding.
  std::fflush(stdout);
  FreezeOnPurpose(milliseconds);
}

void WindowsEngine::PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is buffered when it goes to a pipe or a file; flushing after each line lets a
  // reading process see it at once.
  std::fflush(stdout);
}

void WindowsEngine::ShowEntry(size_t index, const std::string& text) {
  if (view_ != nullptr) view_->SetEntry(index, text);
}

}  // namespace velko_engine
