/*
 * Reads and writes single registry values, opening the key anew for each call. Reads go through
 * RegGetValueW, which refuses a value of another type than the one asked for. Writes go to
 * HKEY_CURRENT_USER alone, the ASCII writer by way of the general one, and the policy check
 * repeats the DWORD read over two roots.
 */
#include "runner/system/registry_values.h"

#include <string>
#include <vector>

#include "runner/system/unique_handle.h"

namespace {

constexpr wchar_t kPolicyKey[] = L"Software\\Policies\\VELKO";

}  // namespace

std::optional<DWORD> ReadRegistryDword(HKEY root, const wchar_t* key,
                                       const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::string ReadRegistryAscii(HKEY root, const wchar_t* key,
                              const wchar_t* name, size_t max_length) {
  // Room for max_length + 1 characters and the null, so a value one character too long is still
  // read and shows by its length.
  std::vector<wchar_t> buffer(max_length + 2, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buffer.data(),
                   &size) != ERROR_SUCCESS) {
    // Longer than any value accepted: say so by a text that is too long too.
    return RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, nullptr,
                        &size) == ERROR_SUCCESS
               ? std::string(max_length + 1, 'x')
               : std::string();
  }
  std::string text;
  for (const wchar_t* c = buffer.data(); *c != L'\0'; ++c) {
    text.push_back(*c < 0x80 ? static_cast<char>(*c) : '\x7f');
  }
  return text;
}

bool WriteRegistryValue(const wchar_t* key, const wchar_t* name, DWORD type,
                        const void* data, DWORD size, std::string* error) {
  UniqueRegistryKey opened;
  // The key is opened or created before a deletion too, so deleting a value can leave a new empty
  // key.
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, opened.put(), nullptr);
  if (status == ERROR_SUCCESS) {
    status = data == nullptr
                 ? RegDeleteValueW(opened.get(), name)
                 : RegSetValueExW(opened.get(), name, 0, type,
                                  static_cast<const BYTE*>(data), size);
    if (data == nullptr && status == ERROR_FILE_NOT_FOUND) {
      status = ERROR_SUCCESS;
    }
  }
  if (status == ERROR_SUCCESS) return true;
  *error = "the setting could not be saved (Windows error " +
           std::to_string(status) + ")";
  return false;
}

bool WriteRegistryAscii(const wchar_t* key, const wchar_t* name,
                        const std::string& text, std::string* error) {
  if (text.empty()) {
    return WriteRegistryValue(key, name, REG_SZ, nullptr, 0, error);
  }
  // Widens character by character, which is right for ASCII only.
  const std::wstring wide(text.begin(), text.end());
  // The size is in bytes and counts the null: "abc" gives (3 + 1) * 2 = 8.
  return WriteRegistryValue(
      key, name, REG_SZ, wide.c_str(),
      static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)), error);
}

bool PolicyTurnsOff(const wchar_t* name) {
  // A 0 under either root is enough; a 1 in the machine's policy does not outvote a 0 in the
  // user's.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const std::optional<DWORD> value =
        ReadRegistryDword(root, kPolicyKey, name);
    if (value && *value == 0) return true;
  }
  return false;
}
