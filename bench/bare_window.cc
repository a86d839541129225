// The floor of the start-up benchmark: the least a Windows GUI program does to
// show a 1280 x 720 window. It opens the window, paints it once, prints
// "painted" (flushed) and exits. bench/startup_benchmark.py measures VELKO's
// start-up against it under the same Wine prefix and X server. With
// VELKO_STARTUP_TRACE set it prints the same start-up trace lines as VELKO
// ("entry point", "window created", "painted") to standard error.
#include <windows.h>

#include <cstdio>

#include "startup_trace.h"

namespace {

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam,
                           LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      FillRect(dc, &paint.rcPaint,
               reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      EndPaint(window, &paint);
      GdiFlush();
      TraceStartupPhase("painted");
      std::printf("painted\n");
      std::fflush(stdout);
      DestroyWindow(window);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  TraceStartupPhase("entry point");
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = Procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = L"BARE_WINDOW";
  if (!RegisterClassW(&window_class)) return 1;
  HWND window =
      CreateWindowExW(0, L"BARE_WINDOW", L"bare", WS_OVERLAPPEDWINDOW, 10, 10,
                      1280, 720, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  TraceStartupPhase("window created");
  ShowWindow(window, SW_SHOWNORMAL);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
