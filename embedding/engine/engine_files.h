// The engine's path and file helpers: the executable's folder, project paths
// resolved against it, checks of what a path names, and reading the Dart-side
// program, with UTF-8 text for messages.
//
//   const std::wstring folder = ExecutableFolder();
//   const std::wstring program = Resolve(folder, L"data\\app.so");
//   std::string text;
//   if (!IsFile(program) || !ReadProgram(program, &text)) ...;
//
// Failures to read are reported on standard error as "Engine: ..." lines.
#pragma once

#include <windows.h>

#include <string>

namespace velko_engine {

// The Dart-side program is a short text; anything larger is not one.
constexpr LONGLONG kMaxProgramSize = 16 * 1024 * 1024;

// `wide` (UTF-16) as UTF-8; empty when it cannot be converted.
std::string WideToUtf8(const std::wstring& wide);

// Writes "Engine: TEXT" as a line on standard error.
void PrintError(const std::string& text);

// The folder of the running executable (not of this library), without a
// trailing separator; empty when it cannot be found.
std::wstring ExecutableFolder();

// `path` (null reads as empty) when it is absolute or `folder` is empty;
// otherwise `path` below `folder`.
std::wstring Resolve(const std::wstring& folder, const wchar_t* path);

// Whether `path` names an existing folder, or an existing file.
bool IsFolder(const std::wstring& path);
bool IsFile(const std::wstring& path);

// Reads the whole Dart program at `path` into `*text` if it holds at most
// kMaxProgramSize bytes; false, with the reason on standard error, otherwise.
bool ReadProgram(const std::wstring& path, std::string* text);

// The last component of `path`.
std::wstring FileName(const std::wstring& path);

}  // namespace velko_engine
