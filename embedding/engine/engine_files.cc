/*
 * Finds, checks and reads the files the engine starts from, using wide Win32 paths and converting
 * to UTF-8 only for messages. A relative path is joined to a folder by Resolve, typically the one
 * from ExecutableFolder, before it is checked and read. The functions share no state, and failures
 * come back as an empty string or false.
 */
#include "engine_files.h"

#include <cstdio>

#include "win_handles.h"

namespace velko_engine {

namespace {

// Counts a path as absolute when its second character is a colon or it starts with either slash:
// C:\data and \data do, data\app.so does not.
bool IsAbsolute(const std::wstring& path) {
  return (path.size() >= 2 && path[1] == L':') ||
         (!path.empty() && (path[0] == L'\\' || path[0] == L'/'));
}

}  // namespace

std::string WideToUtf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  // The first call only measures and the second fills the buffer. As the length is passed
  // explicitly, no terminator is counted or written.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                       static_cast<int>(wide.size()), nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                      utf8.data(), size, nullptr, nullptr);
  return utf8;
}

void PrintError(const std::string& text) {
  std::fputs(("Engine: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::wstring ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(),
                                            static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    // A result equal to the buffer's size means that the path was cut, since a path that fits is
    // reported without its terminator and is thus shorter. The buffer then doubles, from 260 to
    // 520 and so on.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);  // truncated: try a larger buffer
  }
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring()
                                         : path.substr(0, separator);
}

std::wstring Resolve(const std::wstring& folder, const wchar_t* path) {
  const std::wstring relative = path != nullptr ? path : L"";
  if (IsAbsolute(relative) || folder.empty()) return relative;
  return folder + L"\\" + relative;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The comparison must come first: INVALID_FILE_ATTRIBUTES has every bit set, so a missing path
  // would otherwise pass as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool ReadProgram(const std::wstring& path, std::string* text) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  LARGE_INTEGER size = {};
  if (!file || !GetFileSizeEx(file.get(), &size)) {
    PrintError("cannot read the Dart program " + WideToUtf8(path));
    return false;
  }
  // Checked before allocating. The limit also keeps the sizes below within a DWORD; a file of
  // exactly 16777216 bytes is still read.
  if (size.QuadPart > kMaxProgramSize) {
    PrintError("the Dart program " + WideToUtf8(path) + " is too large");
    return false;
  }
  text->assign(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  // ReadFile may deliver less than asked for, so each round continues after the bytes already
  // read.
  while (done < text->size()) {
    DWORD read = 0;
    if (!ReadFile(file.get(), text->data() + done,
                  static_cast<DWORD>(text->size() - done), &read, nullptr) ||
        read == 0) {
      break;
    }
    done += read;
  }
  // A file that shrank while being read keeps what was read.
  text->resize(done);
  return true;
}

std::wstring FileName(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

}  // namespace velko_engine
