// Owners for the kernel objects of the crash handler and its writer, so that
// every handle is closed on every path from the moment it exists.
//
//   UniqueHandle file(CreateFileW(...));   // null and INVALID_HANDLE_VALUE
//   if (!file) return false;               // both mean "none"
//   UniqueMappedView view(MapViewOfFile(mapping.get(), ...));
#pragma once

#include <windows.h>

#include <memory>
#include <utility>

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) { reset(handle); }
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE get() const { return handle_; }

  // Closes the handle held so far, then holds `handle`.
  void reset(HANDLE handle = nullptr) {
    HANDLE old = std::exchange(
        handle_, handle == INVALID_HANDLE_VALUE ? nullptr : handle);
    if (old != nullptr) CloseHandle(old);
  }
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_ = nullptr;
};

// A view of a file mapping, unmapped at the end of its scope.
class UniqueMappedView {
 public:
  explicit UniqueMappedView(void* view) : view_(view) {}
  ~UniqueMappedView() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
  }

  UniqueMappedView(const UniqueMappedView&) = delete;
  UniqueMappedView& operator=(const UniqueMappedView&) = delete;

  explicit operator bool() const { return view_ != nullptr; }
  void* get() const { return view_; }

 private:
  void* view_;
};

// An open registry key, closed at the end of its scope.
class UniqueRegistryKey {
 public:
  UniqueRegistryKey() = default;
  ~UniqueRegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  UniqueRegistryKey(const UniqueRegistryKey&) = delete;
  UniqueRegistryKey& operator=(const UniqueRegistryKey&) = delete;

  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }
  // For the functions that open a key: RegOpenKeyExW(..., key.put()).
  HKEY* put() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// A file search (FindFirstFileW, FindFirstFileExW), closed at the end of its
// scope; INVALID_HANDLE_VALUE when nothing was opened.
struct FindCloser {
  void operator()(HANDLE find) const {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;
