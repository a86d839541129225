#include <windows.h>

#include <memory>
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

// Names taken by others are skipped; this many in a row means something else
// is wrong.
constexpr int kCreateAttempts = 16;

// Creates a new temporary file next to `path`, open for writing, and stores
// its name in `*temporary`. A name that exists already belongs to somebody
// else (a leftover that a cleaner may be removing, or another writer's), so it
// is never opened. Invalid when none could be created.
HANDLE CreateTemporaryFile(const NativeString& path, NativeString* temporary) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    *temporary = internal::NextTemporaryPath(path, GetCurrentProcessId(),
                                             GetCurrentThreadId());
    const HANDLE file =
        CreateFileW(temporary->c_str(), GENERIC_WRITE, kShareAll, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    // A name being deleted answers "access denied" until its last handle
    // closes.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
        error != ERROR_ACCESS_DENIED) {
      break;
    }
  }
  return INVALID_HANDLE_VALUE;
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

void RemoveStaleTemporaryFiles(const NativeString& path) {
  const NativeString folder = internal::FolderOf(path);
  WIN32_FIND_DATAW found;
  const HANDLE first = FindFirstFileW((folder + L"~*.tmp").c_str(), &found);
  if (first == INVALID_HANDLE_VALUE) return;
  const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> search(first, &FindClose);
  do {
    if ((found.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !internal::IsTemporaryFileName(NativeToUtf8(found.cFileName))) {
      continue;
    }
    // Shared with nobody: fails while a writer still has the file open.
    // Closing the handle deletes the file.
    ScopedFileHandle file(CreateFileW(
        (folder + found.cFileName).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  } while (FindNextFileW(search.get(), &found));
}

ReplaceResult ReplaceFileAtomically(const NativeString& path, const void* data,
                                    size_t size) {
  NativeString temporary;
  ScopedFileHandle file(CreateTemporaryFile(path, &temporary));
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
  // returns. The file stays open until it has its real name (the rename is
  // allowed because it shares deletion), so that RemoveStaleTemporaryFiles in
  // another process never takes it for a dead writer's.
  written = written && FlushFileBuffers(file.get());
  // Closing cannot lose data that FlushFileBuffers reported written.
  const bool renamed = written && MoveIntoPlace(temporary, path);
  file.Close();
  if (!renamed) {
    DeleteFileW(temporary.c_str());
    return ReplaceResult::kWriteFailed;
  }
  return ReplaceResult::kOk;
}

}  // namespace firebase
