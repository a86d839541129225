/*
 * Replaces a file by writing a neighbour and renaming it over the target, and reads the start of a
 * file. Writers using the same path and suffix share one temporary name; it is opened without
 * sharing, so a second writer fails while the first has it open.
 */
#include "runner/system/whole_file.h"

#include <windows.h>

#include "runner/system/unique_handle.h"

bool ReplaceFileWhole(const std::wstring& path, const std::string& bytes,
                      const wchar_t* unfinished_suffix) {
  const std::wstring temporary = path + unfinished_suffix;
  {
    // The inner block closes the file before the rename, which this unshared handle would block.
    const UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0,
                                        nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    // Flushed before the rename, so that the final name does not come to stand for data not yet on
    // the disk.
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                   &written, nullptr) ||
        written != bytes.size() || !FlushFileBuffers(file.get())) {
      DeleteFileW(temporary.c_str());
      return false;
    }
  }
  if (MoveFileExW(temporary.c_str(), path.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(temporary.c_str());
  return false;
}

std::string ReadFileStart(const std::wstring& path, size_t limit) {
  const UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::string();
  std::string text(limit, '\0');
  DWORD read = 0;
  if (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read,
                nullptr)) {
    return std::string();
  }
  // Cuts the buffer to what was read: a 10-byte file with a limit of 64 gives 10 bytes.
  text.resize(read);
  return text;
}
