#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "firebase/platform/file_access.h"

namespace firebase {
namespace {

// Owns a file descriptor.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(ScopedFd&& other) : fd_(other.fd_) { other.fd_ = -1; }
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

// Names taken by others are skipped; this many in a row means something else
// is wrong.
constexpr int kCreateAttempts = 16;

// Waits for the exclusive lock on `fd`. A file system without flock refuses
// it to the cleaner as well, which then leaves every file alone, so a failure
// here is no reason to give up the write.
void LockExclusively(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Creates a new temporary file next to `path` and holds its lock; its name is
// stored in `*temporary`. Invalid when none could be created.
ScopedFd CreateTemporaryFile(const NativeString& path, std::string* temporary) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    *temporary = Utf8Path(internal::NextTemporaryPath(
        path, static_cast<uint64_t>(getpid()),
        static_cast<uint64_t>(syscall(SYS_gettid))));
    ScopedFd fd(open(temporary->c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;  // Somebody else's: take another name.
      return fd;
    }
    LockExclusively(fd.get());
    // A cleaner may have taken the lock between the creation and ours. It
    // removes the file before it lets go, so a file that still has its name
    // now is ours for good.
    struct stat info;
    if (fstat(fd.get(), &info) != 0) return ScopedFd(-1);
    if (info.st_nlink > 0) return fd;
  }
  return ScopedFd(-1);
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

void RemoveStaleTemporaryFiles(const NativeString& path) {
  std::string folder = Utf8Path(internal::FolderOf(path));
  if (folder.empty()) folder = ".";
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(folder.c_str()),
                                                      &closedir);
  if (directory == nullptr) return;
  const int folder_fd = dirfd(directory.get());
  while (const dirent* entry = readdir(directory.get())) {
    if (!internal::IsTemporaryFileName(entry->d_name)) continue;
    // Not following links, and not waiting for a writer to open a pipe.
    ScopedFd file(openat(folder_fd, entry->d_name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!file.valid() || fstat(file.get(), &opened) != 0 ||
        !S_ISREG(opened.st_mode)) {
      continue;
    }
    // A live writer holds the lock until its file has its real name.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still lead to the file that is locked here; the lock is
    // held until the name is gone, so no writer can start using it meanwhile.
    struct stat named;
    if (fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    unlinkat(folder_fd, entry->d_name, 0);
  }
}

ReplaceResult ReplaceFileAtomically(const NativeString& path, const void* data,
                                    size_t size) {
  const std::string target = Utf8Path(path);
  std::string temporary;
  ScopedFd fd = CreateTemporaryFile(path, &temporary);
  if (!fd.valid()) return ReplaceResult::kOpenFailed;
  // The data must be on disk before the rename makes it visible under the real
  // name; otherwise a power cut could leave the new name with no content. The
  // file stays open, and locked, until it has its real name.
  const bool written =
      WriteAll(fd.get(), static_cast<const char*>(data), size) &&
      fsync(fd.get()) == 0;
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return ReplaceResult::kWriteFailed;
  }
  // Closing cannot lose data that fsync reported written.
  fd.Close();
  return ReplaceResult::kOk;
}

}  // namespace firebase
