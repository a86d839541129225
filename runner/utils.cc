#include "utils.h"

// clang-format off
// <windows.h> comes first: <shellapi.h> builds on its types.
#include <windows.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <iostream>
#include <memory>

#include "flutter_windows.h"

namespace {

// The longest input WideToUtf8 reads: a command line's limit.
constexpr size_t kMaxWideLength = 32767;

// Frees memory that the system allocated with LocalAlloc.
struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// Reopens `stream` on the console; if that fails, points descriptor
// `fallback_fd` at standard output's descriptor instead.
void ReopenOnConsole(FILE* stream, int fallback_fd) {
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stream) != 0) {
    _dup2(_fileno(stdout), fallback_fd);
  }
}

}  // namespace

void OpenConsole() {
  if (!AllocConsole()) return;
  ReopenOnConsole(stdout, 1);
  // Falls back to standard output's descriptor, not standard error's: the
  // console is the one place both streams should reach.
  ReopenOnConsole(stderr, 2);
  std::ios::sync_with_stdio(true);
  FlutterDesktopResyncOutputStreams();
}

std::vector<std::string> CommandLineArguments() {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreeDeleter> argv(
      CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  if (argv == nullptr) return arguments;
  // Index 0 is the program name, which the Dart side never sees.
  for (int i = 1; i < count; ++i) {
    arguments.push_back(WideToUtf8(argv.get()[i]));
  }
  return arguments;
}

std::string WideToUtf8(const wchar_t* utf16) {
  if (utf16 == nullptr) return std::string();
  const int input_length = static_cast<int>(wcsnlen(utf16, kMaxWideLength));
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, input_length,
                          nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  const int written =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16, input_length,
                          utf8.data(), size, nullptr, nullptr);
  if (written == 0) return std::string();
  return utf8;
}
