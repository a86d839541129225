#include <windows.h>

#include <string>

#include "firebase/platform/file_access.h"

namespace firebase {
namespace {

// Owns a file HANDLE; both null and INVALID_HANDLE_VALUE mean "none".
class ScopedFileHandle {
 public:
  explicit ScopedFileHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedFileHandle() { Close(); }
  ScopedFileHandle(const ScopedFileHandle&) = delete;
  ScopedFileHandle& operator=(const ScopedFileHandle&) = delete;

  bool valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  HANDLE get() const { return handle_; }
  bool Close() {
    if (!valid()) return true;
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// Readers and writers share everything, including deletion, so that a replace
// by another thread or process is never blocked by a file that is open here.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile move at most this much per call.
constexpr size_t kMaxChunk = 1 << 30;

// Renaming over a file fails while another handle has it open (a reader of ours
// for a moment, or a virus scanner or indexer for longer). Such a conflict is
// retried for a bounded time; ReplaceFileAtomically runs on a background
// thread.
constexpr int kRenameAttempts = 20;
constexpr DWORD kRenameRetryMs = 10;

bool MoveIntoPlace(const NativeString& from, const NativeString& to) {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    const bool in_use =
        error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!in_use || attempt == kRenameAttempts) return false;
    Sleep(kRenameRetryMs);
  }
}

}  // namespace

bool TouchFile(const NativeString& path) {
  ScopedFileHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
  return file.valid();
}

ReadResult ReadWholeFile(const NativeString& path, size_t max_size,
                         std::string* out) {
  ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll,
                                    nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return ReadResult::kOpenFailed;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
    return ReadResult::kSizeUnknown;
  }
  if (static_cast<unsigned long long>(size.QuadPart) > max_size) {
    return ReadResult::kTooLarge;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    const DWORD want = static_cast<DWORD>(
        bytes.size() - total < kMaxChunk ? bytes.size() - total : kMaxChunk);
    DWORD got = 0;
    if (!ReadFile(file.get(), &bytes[total], want, &got, nullptr)) {
      return ReadResult::kReadFailed;
    }
    if (got == 0) break;  // The file shrank since it was measured.
    total += got;
  }
  bytes.resize(total);
  out->swap(bytes);
  return ReadResult::kOk;
}

NativeString TemporaryPathFor(const NativeString& path) {
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetCurrentThreadId()) + L".tmp";
}

ReplaceResult ReplaceFileAtomically(const NativeString& path, const void* data,
                                    size_t size) {
  const NativeString temporary = TemporaryPathFor(path);
  ScopedFileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, kShareAll,
                                    nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return ReplaceResult::kOpenFailed;
  const char* next = static_cast<const char*>(data);
  size_t left = size;
  bool written = true;
  while (written && left > 0) {
    const DWORD want = static_cast<DWORD>(left < kMaxChunk ? left : kMaxChunk);
    DWORD done = 0;
    written = WriteFile(file.get(), next, want, &done, nullptr) && done == want;
    next += done;
    left -= done;
  }
  // The data must be on disk before the rename makes it visible under the real
  // name; write-through makes the rename itself durable before MoveFileExW
  // returns.
  written = written && FlushFileBuffers(file.get());
  if (!file.Close() || !written || !MoveIntoPlace(temporary, path)) {
    DeleteFileW(temporary.c_str());
    return ReplaceResult::kWriteFailed;
  }
  return ReplaceResult::kOk;
}

}  // namespace firebase
