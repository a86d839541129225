#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "firebase/platform/file_access.h"

namespace firebase {
namespace {

// Owns a file descriptor; closing is where a delayed write error shows up, so
// writers close explicitly with Close() and check it.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  bool Close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// New files get 0666 less the umask, as fopen would create them.
constexpr mode_t kFileMode = 0666;

std::string Utf8Path(const NativeString& path) { return NativeToUtf8(path); }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool TouchFile(const NativeString& path) {
  ScopedFd fd(open(Utf8Path(path).c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
  return fd.valid();
}

ReadResult ReadWholeFile(const NativeString& path, size_t max_size,
                         std::string* out) {
  ScopedFd fd(open(Utf8Path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ReadResult::kOpenFailed;
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || info.st_size < 0) {
    return ReadResult::kSizeUnknown;
  }
  if (static_cast<unsigned long long>(info.st_size) > max_size) {
    return ReadResult::kTooLarge;
  }
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t got = read(fd.get(), &bytes[total], bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadResult::kReadFailed;
    }
    if (got == 0) break;  // The file shrank since it was measured.
    total += static_cast<size_t>(got);
  }
  bytes.resize(total);
  out->swap(bytes);
  return ReadResult::kOk;
}

NativeString TemporaryPathFor(const NativeString& path) {
  return internal::TemporaryPathNextTo(
      path, static_cast<uint64_t>(getpid()),
      static_cast<uint64_t>(syscall(SYS_gettid)));
}

void RemoveStaleTemporaryFiles(const NativeString& path) {
  std::string folder = Utf8Path(internal::FolderOf(path));
  if (folder.empty()) folder = ".";
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(folder.c_str()),
                                                      &closedir);
  if (directory == nullptr) return;
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(directory.get())) {
    if (!internal::IsTemporaryFileName(entry->d_name)) continue;
    struct stat info;
    if (fstatat(dirfd(directory.get()), entry->d_name, &info,
                AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) ||
        now - info.st_mtime < kStaleTemporaryFileSeconds) {
      continue;
    }
    unlinkat(dirfd(directory.get()), entry->d_name, 0);
  }
}

ReplaceResult ReplaceFileAtomically(const NativeString& path, const void* data,
                                    size_t size) {
  const std::string target = Utf8Path(path);
  const std::string temporary = Utf8Path(TemporaryPathFor(path));
  ScopedFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   kFileMode));
  if (!fd.valid()) return ReplaceResult::kOpenFailed;
  // The data must be on disk before the rename makes it visible under the real
  // name; otherwise a power cut could leave the new name with no content.
  const bool written =
      WriteAll(fd.get(), static_cast<const char*>(data), size) &&
      fsync(fd.get()) == 0;
  if (!fd.Close() || !written ||
      rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return ReplaceResult::kWriteFailed;
  }
  return ReplaceResult::kOk;
}

}  // namespace firebase
