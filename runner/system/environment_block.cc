/*
 * Copies the process's environment strings into one caller-owned block, skipping named variables,
 * and lets more be appended.
 */
#include "runner/system/environment_block.h"

#include <windows.h>

#include <cwchar>

namespace {

bool Names(const wchar_t* entry, const wchar_t* name) {
  const size_t length = std::wcslen(name);
  // The equals sign makes the match whole: PATH does not match "PATHEXT=...", whose fifth
  // character is E.
  return _wcsnicmp(entry, name, length) == 0 && entry[length] == L'=';
}

}  // namespace

bool CopyEnvironment(std::initializer_list<const wchar_t*> left_out,
                     std::wstring* block) {
  wchar_t* const strings = GetEnvironmentStringsW();
  if (strings == nullptr) return false;
  block->clear();
  for (const wchar_t* entry = strings; *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    bool keep = true;
    for (const wchar_t* name : left_out) keep = keep && !Names(entry, name);
    if (!keep) continue;
    block->append(entry);
    block->push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  return true;
}

// Does not look for an existing entry, so a name being replaced must be left out in
// CopyEnvironment first.
void AppendToEnvironment(const wchar_t* name, const wchar_t* value,
                         std::wstring* block) {
  block->append(name);
  block->push_back(L'=');
  block->append(value);
  block->push_back(L'\0');
}
