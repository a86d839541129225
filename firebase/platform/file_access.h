// Whole-file access for small files that the app layer keeps on disk.
//
//   if (!TouchFile(path)) { /* cannot create or open it */ }
//   std::string bytes;
//   switch (ReadWholeFile(path, 512000, &bytes)) { case ReadResult::kOk: ... }
//   ReplaceFileAtomically(path, bytes.data(), bytes.size());  // all or nothing
//
// Every open allows other readers and writers (and, on Windows, a concurrent
// replace), so several threads or processes may use one file at a time. On
// Windows a rename over a file that some other program holds open without
// allowing that is retried for up to about 200 ms before it counts as failed.
// ReplaceFileAtomically writes the new content to a temporary file in the same
// folder, flushes it to disk and then renames it over `path` in one step: a
// reader, or a process that starts after a crash, sees either the complete old
// content or the complete new content, never a mix or a cut-off file. The
// temporary file is "~<process>-<thread>-<serial>.tmp" (lowercase hex, at most
// 55 characters) in the folder of `path`, where the serial starts at a random
// value in each process and counts up with every write. Each write creates a
// file of its own: a name that exists already (a leftover, or another writer's
// on a machine whose process ids repeat) is never opened, the writer takes the
// next serial instead, so writers sharing a folder never share a temporary
// file, whatever file they replace. Its length does not grow with the target's
// name, so any file that can be created can also be replaced.
//
// A writer that dies part-way leaves its temporary file behind; whoever sets
// up a folder of such files calls RemoveStaleTemporaryFiles once.
#ifndef FIREBASE_PLATFORM_FILE_ACCESS_H_
#define FIREBASE_PLATFORM_FILE_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "firebase/platform/text_conversion.h"

namespace firebase {

// Opens `path` for appending, creating it when missing, writes nothing and
// closes it. False if it cannot be opened.
bool TouchFile(const NativeString& path);

enum class ReadResult {
  kOk,           // `out` holds the content.
  kOpenFailed,   // The file could not be opened for reading.
  kSizeUnknown,  // Its size could not be determined.
  kTooLarge,     // It holds more than `max_size` bytes; nothing was read.
  kReadFailed,   // Reading failed (for example, the path names a directory).
};

// Reads the whole file into `out` if it holds at most `max_size` bytes. `out`
// is changed only with kOk; a read that ends early (the file shrank meanwhile)
// yields the bytes that were read.
ReadResult ReadWholeFile(const NativeString& path, size_t max_size,
                         std::string* out);

enum class ReplaceResult {
  kOk,           // `path` now holds the new content.
  kOpenFailed,   // The temporary file could not be created.
  kWriteFailed,  // Writing, flushing or renaming failed.
};

// Atomically replaces the content of `path` (creating it if missing) with
// `size` bytes at `data`. On failure `path` is unchanged and no temporary file
// is left.
ReplaceResult ReplaceFileAtomically(const NativeString& path, const void* data,
                                    size_t size);

// Removes the temporary files of ReplaceFileAtomically in the folder of `path`
// that no live writer owns; every other file stays, and failures are ignored.
// A writer holds its temporary file from creation until it is renamed into
// place, and a file in use cannot be removed. Windows: the writer keeps it
// open, so a file that opens exclusively for deletion is nobody's. POSIX: the
// writer holds an exclusive lock (flock) on it; a file is removed only when
// the cleaner takes that lock on the file it opened, and that file is still the
// one under the name. A writer that created its file checks, once it holds the
// lock, that a cleaner did not remove it in between, and starts again if so.
void RemoveStaleTemporaryFiles(const NativeString& path);

namespace internal {
// The temporary file name of the writer with these ids and serial.
std::string TemporaryFileName(uint64_t process, uint64_t thread,
                              uint64_t serial);
// Whether `name` (UTF-8, no folder) has the form TemporaryFileName gives.
bool IsTemporaryFileName(const std::string& name);
// A temporary file path in the folder of `path` for this process and thread,
// with the next serial of the process.
NativeString NextTemporaryPath(const NativeString& path, uint64_t process,
                               uint64_t thread);
// The folder part of `path` up to and including its last separator; empty
// when it has none.
NativeString FolderOf(const NativeString& path);
}  // namespace internal

}  // namespace firebase

#endif  // FIREBASE_PLATFORM_FILE_ACCESS_H_
