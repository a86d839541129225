// Files a role reads and replaces whole: a reader never sees half of a write,
// however the writer ends.
//
//   if (!ReplaceFileWhole(folder + L"\\updates.state", text, L".tmp")) ...;
//   std::string text = ReadFileStart(folder + L"\\updates.state", 64 * 1024);
#pragma once

#include <cstddef>
#include <string>

// Writes `bytes` to `path` + `unfinished_suffix` first, flushed, then renames
// that over `path`. False (and nothing beside `path` left) on failure.
bool ReplaceFileWhole(const std::wstring& path, const std::string& bytes,
                      const wchar_t* unfinished_suffix);

// At most the first `limit` bytes of the file; empty when it cannot be read.
std::string ReadFileStart(const std::wstring& path, size_t limit);
