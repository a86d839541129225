// Owners for the Win32 handles the engine library holds, so that every handle
// is released on every path from the moment it exists.
//
//   velko_engine::UniqueFile file(CreateFileW(...));
//   if (!file) return false;
//   velko_engine::UniqueGdiObject<HFONT> font(CreateFontIndirectW(&lf));
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace velko_engine {

// A kernel handle from CreateFileW: both null and INVALID_HANDLE_VALUE mean
// "none".
class UniqueFile {
 public:
  explicit UniqueFile(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~UniqueFile() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }

  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct GdiObjectDeleter {
  void operator()(void* object) const {
    if (object != nullptr) DeleteObject(static_cast<HGDIOBJ>(object));
  }
};

// A font, bitmap or brush, deleted with DeleteObject.
template <class T>
using UniqueGdiObject =
    std::unique_ptr<std::remove_pointer_t<T>, GdiObjectDeleter>;

// Selects an object into a device context for one scope.
class ScopedSelectObject {
 public:
  ScopedSelectObject(HDC dc, HGDIOBJ object)
      : dc_(dc), previous_(SelectObject(dc, object)) {}
  ~ScopedSelectObject() { SelectObject(dc_, previous_); }

  ScopedSelectObject(const ScopedSelectObject&) = delete;
  ScopedSelectObject& operator=(const ScopedSelectObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// A window handle destroyed with DestroyWindow unless the window is already
// gone (its parent may have taken it along).
class UniqueWindow {
 public:
  UniqueWindow() = default;
  explicit UniqueWindow(HWND hwnd) : hwnd_(hwnd) {}
  ~UniqueWindow() { reset(); }

  UniqueWindow(const UniqueWindow&) = delete;
  UniqueWindow& operator=(const UniqueWindow&) = delete;

  HWND get() const { return hwnd_; }
  // Destroys the window held so far, then holds `hwnd`.
  void reset(HWND hwnd = nullptr) {
    HWND old = hwnd_;
    hwnd_ = hwnd;
    if (old != nullptr && IsWindow(old)) DestroyWindow(old);
  }
  // Forgets the handle without destroying it (the window was destroyed).
  void release() { hwnd_ = nullptr; }

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace velko_engine
