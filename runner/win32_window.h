// Win32Window: the base class of the program's top-level window.
//
// A DPI-aware, themed top-level window that registers its own window class,
// routes every window message to a per-object virtual handler, hosts exactly
// one child window as its content, and can end the message loop when it is
// destroyed. Subclasses customise it through three virtual hooks and chain to
// the base version for what they do not handle:
//
//   class MyWindow : public Win32Window {
//    protected:
//     bool OnWindowOpened() override;   // the native window exists, hidden
//     LRESULT HandleMessage(HWND, UINT, WPARAM, LPARAM) override;
//     void OnTeardown() override;       // may run twice in a row
//   };
//
//   MyWindow window;
//   if (!window.OpenWindow(L"Title", {10, 10}, {1280, 720})) return 1;
//   window.SetQuitWhenClosed(true);
//
// Origin and size are logical units at 96 DPI; the window is scaled for the
// DPI of the monitor that holds the origin. The window is created hidden;
// showing it (ShowNormal) is the subclass's business.
//
// Threading: every Win32Window must be created, opened and destroyed on the
// thread that runs the message loop. The live window count and the
// class-registered flag are plain process-wide variables without locking.
#pragma once

#include <windows.h>

#include <string>

// A position in logical units at 96 DPI.
struct WindowPoint {
  int x;
  int y;
};

// A size in logical units at 96 DPI (outer window size, frame included).
struct WindowSize {
  int width;
  int height;
};

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();

  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the native window, hidden, at `origin` with `size`, both scaled
  // for the monitor's DPI. Destroys an earlier native window of this object
  // first. Returns true when the window exists and OnWindowOpened succeeded.
  bool OpenWindow(const std::wstring& title, const WindowPoint& origin,
                  const WindowSize& size);

  // Shows the window in its normal state. Returns ShowWindow's result as a
  // bool (true when the window was visible before); no caller needs it.
  bool ShowNormal();

  // Runs OnTeardown, destroys the native window if there is one, and
  // unregisters the window class when no Win32Window object is left.
  void Teardown();

  // Makes `content` the window's only child, filling the client area and
  // holding the keyboard focus. The window forgets `content` at Teardown and
  // when `content` is destroyed on its own (Windows tells the parent, unless
  // the child has WS_EX_NOPARENTNOTIFY), so no later message uses a dead
  // handle.
  void AttachContent(HWND content);

  // The client rectangle of the native window.
  RECT ClientArea();

  // When set, destruction of the native window posts the quit message.
  void SetQuitWhenClosed(bool quit_when_closed);

  HWND GetHandle() const { return window_handle_; }

  // Sets the title bar's dark mode from the user's app theme in the registry.
  static void ApplySystemTheme(HWND window);

 protected:
  // Handles every message after WM_NCCREATE. Subclasses fall back to this.
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam);

  // Last step of OpenWindow, whose result it becomes.
  virtual bool OnWindowOpened();

  // First step of Teardown; runs twice when the native window still exists
  // (once directly, once from WM_DESTROY), so overrides must tolerate that.
  virtual void OnTeardown();

 private:
  friend LRESULT CALLBACK WindowProcedure(HWND window, UINT message,
                                          WPARAM wparam, LPARAM lparam);

  // Teardown after OnTeardown: forgets the content, destroys the native
  // window and unregisters the class with the last window. The destructor
  // runs only this: by then every subclass has torn down its own part, and a
  // virtual call would reach no override anyway.
  void DestroyNativeWindow();

  bool quit_when_closed_ = false;
  HWND window_handle_ = nullptr;
  HWND child_content_ = nullptr;
};

// The window class's procedure: binds the object to its window at
// WM_NCCREATE and hands every later message to the object's HandleMessage.
LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam,
                                 LPARAM lparam);
