// VELKO.exe's entry point: prepares the process, opens the main window with
// the Flutter application in "data", and runs the message loop until the
// window is closed. Exit code 0 after a normal close, 1 when the window or the
// Flutter view cannot be created.

// clang-format off
// <windows.h> comes first: <objbase.h> builds on its types.
#include <windows.h>
#include <objbase.h>
// clang-format on

#include <flutter/engine_project.h>
#include <velko_update_config.h>

#include <string>
#include <utility>
#include <vector>

#include "flutter_window.h"
#include "runner/crash/client/handler.h"
#include "runner/crash/hang/hang_watcher.h"
#include "runner/crash/uploader/uploader.h"
#include "runner/crash/writer/writer.h"
#include "runner/updates/installer/probation_start.h"
#include "runner/updates/installer/update_installer.h"
#include "runner/updates/update_config.h"
#include "runner/updates/updater/updater.h"
#include "startup_trace.h"
#include "updates_channel.h"
#include "utils.h"

namespace {

// What this build brings to its updates (velko_update_config.h).
const UpdateConfig kUpdateConfig = {kHasUpdatePublicKey, kUpdatePublicKey,
                                    kUpdateFeedUrl};

// Keeps the console of a parent command prompt; opens a new one only for a
// debugger that started the program without one.
void SetUpConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) {
    OpenConsole();
  }
}

// On the crash reporting thread, once it stands by.
void OnCrashReporterReady(bool writer_started) {
  TraceStartupPhase(writer_started ? "crash writer standing by"
                                   : "crash reporter standing by, no writer");
  // Dumps left over from earlier runs go out now, if the user agreed.
  StartCrashUploaderIfDue();
  // And the daily look for an update, off the UI thread too.
  StartUpdateCheckIfDue(kUpdateConfig);
}

// How long after the first frame crash reporting gets ready: the thread and
// the writer process it starts would otherwise share the processor and the
// Wine server with the app's first work, and a run that ends before then
// never starts them.
constexpr DWORD kCrashReporterDelayMilliseconds = 500;

// The hang watcher learns from the loop when the UI thread is at work.
int RunMessageLoop(HangWatcher* hang_watcher) {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0)) {
    hang_watcher->Take();
    TranslateMessage(&message);
    DispatchMessageW(&message);
    hang_watcher->Finish();
  }
  return 0;
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/,
                      wchar_t* /*command_line*/, int /*show_command*/) {
  // A crashed VELKO started this process to write its dump: nothing else.
  int writer_exit_code = 0;
  if (RunCrashWriterIfRequested(&writer_exit_code)) return writer_exit_code;
  // Or to upload dumps.
  int uploader_exit_code = 0;
  if (RunCrashUploaderIfRequested(&uploader_exit_code)) {
    return uploader_exit_code;
  }
  // Or to look for an update, or to install one after VELKO ended.
  int updater_exit_code = 0;
  if (RunUpdaterIfRequested(kUpdateConfig, &updater_exit_code)) {
    return updater_exit_code;
  }
  int installer_exit_code = 0;
  if (RunUpdateInstallerIfRequested(&installer_exit_code)) {
    return installer_exit_code;
  }
  InstallCrashHandler();
  TraceStartupPhase("entry point");
  // A new version that keeps crashing at its start is rolled back before
  // anything of it runs; the installer starts the previous version.
  if (RollBackInsteadOfStarting(kUpdateConfig)) return 0;
  SetUpConsole();
  // The result is not needed: the host runs the same without COM.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  flutter::EngineProject project(L"data");
  std::vector<std::string> arguments = CommandLineArguments();
  project.set_dart_entrypoint_arguments(std::move(arguments));

  // Destroyed after the window: it watches the loop until the loop ends.
  HangWatcher hang_watcher;
  FlutterWindow window(project);
  // The app's "install now" closes the window; the update is installed once
  // VELKO ended, and VELKO starts again.
  bool restart_after_install = false;
  window.SetChannelsCallback(
      [&window, &restart_after_install](flutter::BinaryMessenger* messenger) {
        RegisterUpdatesChannel(
            messenger, kUpdateConfig, [&window, &restart_after_install] {
              restart_after_install = true;
              PostMessageW(window.GetHandle(), WM_CLOSE, 0, 0);
            });
      });
  // Crash reporting gets ready a moment after start-up is over, so start-up
  // never waits for it; its thread keeps the time, so a busy message loop
  // does not hold it back. Hangs are reported once its writer stands by;
  // the watching starts about then too.
  window.SetFirstFrameCallback([&hang_watcher] {
    StartCrashReporter(OnCrashReporterReady, kCrashReporterDelayMilliseconds);
    if (CrashHandlerInstalled()) {
      hang_watcher.StartLater(ConfiguredHangThreshold(),
                              kCrashReporterDelayMilliseconds);
    }
  });
  if (!window.OpenWindow(L"VELKO", WindowPoint{10, 10},
                         WindowSize{1280, 720})) {
    return 1;
  }
  window.SetQuitWhenClosed(true);

  const int exit_code = RunMessageLoop(&hang_watcher);
  hang_watcher.Stop();
  // A verified update waiting is installed once VELKO ended normally.
  if (exit_code == 0) StartUpdateInstall(kUpdateConfig, restart_after_install);
  AwaitCrashReporter();
  CoUninitialize();
  return exit_code;
}
