/*
 * Builds one line of UTF-8 text in a fixed buffer and writes it out, with no allocation of its
 * own. The Add methods pass their bytes through Append(), which takes a run whole or refuses it.
 * Between calls text_ is null-terminated and length_ is at most kCapacity - 2, so Print() has room
 * for the line's end.
 */
#include "runner/crash/client/report_line.h"

#include <windows.h>

namespace {

// The UTF-8 bytes of `code_point` in `out`; their count.
size_t EncodeUtf8(uint32_t code_point, char out[4]) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  // U+1F600 becomes F0 9F 98 80.
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

// The subtraction cannot wrap, because length_ never exceeds kCapacity - 2.
bool ReportLine::Append(const char* bytes, size_t count) {
  // Two bytes stay free for "\n" and the null.
  if (count > kCapacity - 2 - length_) return false;
  for (size_t i = 0; i < count; ++i) text_[length_++] = bytes[i];
  text_[length_] = '\0';
  return true;
}

void ReportLine::Add(const char* text) {
  while (*text != '\0' && Append(text, 1)) ++text;
}

void ReportLine::AddHex(uint32_t value) {
  char digits[11] = "0x";
  // The highest four bits come first: for 0x2A, i = 6 shifts by 4 and gives '2', and i = 7 gives
  // 'A'.
  for (int i = 0; i < 8; ++i) {
    digits[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
  }
  digits[10] = '\0';
  Add(digits);
}

void ReportLine::AddWide(const wchar_t* text) {
  while (*text != L'\0') {
    uint32_t code_point = static_cast<uint16_t>(*text++);
    // Looking at the next unit is within bounds even at the end: it is then the null, which is no
    // low surrogate and is left for the loop to find.
    if (IsHighSurrogate(code_point) &&
        IsLowSurrogate(static_cast<uint16_t>(*text))) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) +
                   (static_cast<uint16_t>(*text++) - 0xDC00);
    } else if (IsHighSurrogate(code_point) || IsLowSurrogate(code_point)) {
      code_point = 0xFFFD;
    }
    char bytes[4];
    if (!Append(bytes, EncodeUtf8(code_point, bytes))) return;
  }
}

void ReportLine::Print() {
  // The newline takes the null's place for the output only; the last statement puts the null back,
  // so text() never shows it.
  text_[length_] = '\n';
  text_[length_ + 1] = '\0';
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    WriteFile(error, text_, static_cast<DWORD>(length_ + 1), &written, nullptr);
  }
  OutputDebugStringA(text_);
  text_[length_] = '\0';
}
