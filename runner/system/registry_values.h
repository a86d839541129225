// Reading and writing the few registry values VELKO keeps: the user's
// settings below HKCU\Software\VELKO, and an administrator's policy values
// below Software\Policies\VELKO (machine or user).
//
//   std::optional<DWORD> consent =
//       ReadRegistryDword(HKEY_CURRENT_USER, L"Software\\VELKO\\X", L"On");
//   if (!WriteRegistryValue(L"Software\\VELKO\\X", L"On", REG_DWORD, &one,
//                           sizeof(one), &error)) ...;
//   if (PolicyTurnsOff(L"CrashReportUploads")) ...;
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

// The DWORD value, or none (missing, or of another type).
std::optional<DWORD> ReadRegistryDword(HKEY root, const wchar_t* key,
                                       const wchar_t* name);

// The string value as ASCII, at most `max_length` characters; any other
// character becomes DEL, and a longer value reads as `max_length` + 1 'x', so
// that a damaged value never reads as another valid one. Empty when missing.
std::string ReadRegistryAscii(HKEY root, const wchar_t* key,
                              const wchar_t* name, size_t max_length);

// Writes the value below HKEY_CURRENT_USER, creating `key` as needed; a null
// `data` deletes the value (a missing one is no error). False, with the
// reason in `error`, when the registry refused.
bool WriteRegistryValue(const wchar_t* key, const wchar_t* name, DWORD type,
                        const void* data, DWORD size, std::string* error);

// Writes an ASCII string value as WriteRegistryValue does; an empty `text`
// deletes the value.
bool WriteRegistryAscii(const wchar_t* key, const wchar_t* name,
                        const std::string& text, std::string* error);

// True when the DWORD policy value `name` is 0 in HKLM or HKCU
// Software\Policies\VELKO: an administrator turned that feature off, which
// wins over the app and the user. Any other value, or none, leaves it on.
bool PolicyTurnsOff(const wchar_t* name);
