#include "win32_window.h"

#include <dwmapi.h>

#include "flutter_windows.h"
#include "resources/resource.h"

namespace {

constexpr wchar_t kWindowClassName[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

// The title bar follows this value: 0 means the user prefers dark apps.
constexpr wchar_t kThemeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers lack the name.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;

// Every Win32Window counts itself here while it exists; the window class is
// unregistered when the last one goes.
int g_live_window_count = 0;

// Created on first use and never freed.
bool& ClassRegistered() {
  static bool registered = false;
  return registered;
}

void RegisterWindowClassOnce() {
  if (ClassRegistered()) return;
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = WindowProcedure;
  window_class.cbClsExtra = 0;
  window_class.cbWndExtra = 0;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hIcon =
      LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = nullptr;
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = kWindowClassName;
  // A failure shows up as a failed CreateWindowExW right after.
  RegisterClassW(&window_class);
  ClassRegistered() = true;
}

void UnregisterWindowClass() {
  UnregisterClassW(kWindowClassName, nullptr);
  ClassRegistered() = false;
}

// Scales a logical coordinate, truncating toward zero (12.5 becomes 12).
int Scale(int logical, double scale_factor) {
  return static_cast<int>(static_cast<double>(logical) * scale_factor);
}

// Lets Windows scale the non-client area (title bar, borders) with the
// monitor's DPI where the system offers it; older systems lack the function.
// user32 is loaded already (the program imports it), so nothing is searched
// for or loaded here.
void EnableNonClientDpiScalingIfOffered(HWND window) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
  auto enable =
      reinterpret_cast<EnableNonClientDpiScalingFn>(reinterpret_cast<void*>(
          GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(window);
}

}  // namespace

Win32Window::Win32Window() { ++g_live_window_count; }

Win32Window::~Win32Window() {
  --g_live_window_count;
  DestroyNativeWindow();
}

bool Win32Window::OpenWindow(const std::wstring& title,
                             const WindowPoint& origin,
                             const WindowSize& size) {
  Teardown();
  RegisterWindowClassOnce();

  const POINT unscaled_origin{origin.x, origin.y};
  HMONITOR monitor =
      MonitorFromPoint(unscaled_origin, MONITOR_DEFAULTTONEAREST);
  const UINT dpi = FlutterDesktopGetDpiForMonitor(monitor);
  const double scale_factor = static_cast<double>(dpi) / 96.0;

  HWND window = CreateWindowExW(
      0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
      Scale(origin.x, scale_factor), Scale(origin.y, scale_factor),
      Scale(size.width, scale_factor), Scale(size.height, scale_factor),
      nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;

  ApplySystemTheme(window);
  return OnWindowOpened();
}

bool Win32Window::ShowNormal() {
  return ShowWindow(window_handle_, SW_SHOWNORMAL) != 0;
}

void Win32Window::Teardown() {
  OnTeardown();
  DestroyNativeWindow();
}

void Win32Window::DestroyNativeWindow() {
  // The content goes with the subclass's teardown or with the native window
  // below; either way its handle must not be used again.
  child_content_ = nullptr;
  if (window_handle_ != nullptr) {
    // DestroyWindow delivers WM_DESTROY synchronously, which clears the
    // handle and runs these steps a second time from HandleMessage.
    DestroyWindow(window_handle_);
    window_handle_ = nullptr;
  }
  if (g_live_window_count == 0) UnregisterWindowClass();
}

void Win32Window::AttachContent(HWND content) {
  child_content_ = content;
  SetParent(content, window_handle_);
  RECT frame;
  GetClientRect(window_handle_, &frame);
  MoveWindow(content, frame.left, frame.top, frame.right - frame.left,
             frame.bottom - frame.top, TRUE);
  SetFocus(child_content_);
}

RECT Win32Window::ClientArea() {
  RECT frame{};
  GetClientRect(window_handle_, &frame);
  return frame;
}

void Win32Window::SetQuitWhenClosed(bool quit_when_closed) {
  quit_when_closed_ = quit_when_closed;
}

bool Win32Window::OnWindowOpened() { return true; }

void Win32Window::OnTeardown() {}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      window_handle_ = nullptr;
      Teardown();
      if (quit_when_closed_) PostQuitMessage(0);
      return 0;

    case WM_PARENTNOTIFY:
      // The content was destroyed while this window lives on (its owner tore
      // it down): forget the handle, which Windows may give to another window.
      if (LOWORD(wparam) == WM_DESTROY &&
          reinterpret_cast<HWND>(lparam) == child_content_) {
        child_content_ = nullptr;
      }
      break;

    case WM_SIZE: {
      RECT frame = ClientArea();
      if (child_content_ != nullptr) {
        MoveWindow(child_content_, frame.left, frame.top,
                   frame.right - frame.left, frame.bottom - frame.top, TRUE);
      }
      return 0;
    }

    case WM_ACTIVATE:
      if (child_content_ != nullptr) SetFocus(child_content_);
      return 0;

    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left,
                   suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }

    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplySystemTheme(window);
      return 0;
  }
  // The stored handle, not the argument: after WM_DESTROY it is null.
  return DefWindowProcW(window_handle_, message, wparam, lparam);
}

void Win32Window::ApplySystemTheme(HWND window) {
  DWORD light_theme = 0;
  DWORD size = sizeof(light_theme);
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue,
                   RRF_RT_REG_DWORD, nullptr, &light_theme, &size);
  if (status != ERROR_SUCCESS) return;
  BOOL dark_mode = light_theme == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark_mode,
                        sizeof(dark_mode));
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                 LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* object = static_cast<Win32Window*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(object));
    EnableNonClientDpiScalingIfOffered(window);
    object->window_handle_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* object =
      reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (object != nullptr) {
    return object->HandleMessage(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}
