// The floor of the soak benchmark: the least a windowed Windows program does
// to answer each line of standard input from its message loop. A reader
// thread reads standard input and posts each line to a window; the window
// procedure writes one line back ("line N", flushed). At the end of the input
// the window closes and the program exits. bench/soak_benchmark.py feeds it
// the same lines as VELKO's live input and compares the time per line.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr UINT kLineMessage = WM_APP + 1;
constexpr UINT kEndMessage = WM_APP + 2;
constexpr DWORD kReadSize = 4096;

// Reads standard input and posts every line to the window (the line's text
// travels in lParam and is freed by the window procedure), then the end.
DWORD WINAPI ReadLines(void* parameter) {
  const HWND window = static_cast<HWND>(parameter);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  auto line = std::make_unique<std::string>();
  char buffer[kReadSize];
  DWORD read = 0;
  while (ReadFile(input, buffer, kReadSize, &read, nullptr) && read > 0) {
    for (DWORD i = 0; i < read; ++i) {
      if (buffer[i] != '\n') {
        *line += buffer[i];
        continue;
      }
      if (PostMessageW(window, kLineMessage, 0,
                       reinterpret_cast<LPARAM>(line.get()))) {
        [[maybe_unused]] std::string* const handed = line.release();
      }
      line = std::make_unique<std::string>();
    }
  }
  PostMessageW(window, kEndMessage, 0, 0);
  return 0;
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam,
                           LPARAM lparam) {
  static unsigned long long count = 0;
  switch (message) {
    case kLineMessage: {
      const std::unique_ptr<std::string> line(
          reinterpret_cast<std::string*>(lparam));
      std::printf("line %llu %zu\n", ++count, line->size());
      std::fflush(stdout);
      return 0;
    }
    case kEndMessage:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = Procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = L"LINE_ECHO_WINDOW";
  if (!RegisterClassW(&window_class)) return 1;
  HWND window =
      CreateWindowExW(0, L"LINE_ECHO_WINDOW", L"line echo", WS_OVERLAPPEDWINDOW,
                      10, 10, 640, 480, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  ShowWindow(window, SW_SHOWNORMAL);
  std::printf("ready\n");
  std::fflush(stdout);
  const HANDLE reader =
      CreateThread(nullptr, 0, &ReadLines, window, 0, nullptr);
  if (reader == nullptr) return 1;
  CloseHandle(reader);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
