// The one line a crash leaves on standard error and for the debugger, built
// in a fixed buffer: at a crash the heap may be locked or damaged.
//
//   ReportLine line;
//   line.Add("VELKO crashed: ");
//   line.AddHex(0xC0000005);
//   line.AddWide(L"C:\\...\\VELKO-20261216T163640Z-4242.dmp");
//   line.Print();
//
// What does not fit is cut, never in the middle of a character; the buffer
// always keeps room for the line's end ("\n" and a null).
#pragma once

#include <cstddef>
#include <cstdint>

class ReportLine {
 public:
  static constexpr size_t kCapacity = 4096;  // with the "\n" and the null

  void Add(const char* text);
  void AddHex(uint32_t value);  // "0x0000002A"
  // UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
  void AddWide(const wchar_t* text);
  // Ends the line with "\n" and writes it to standard error and to the
  // debugger.
  void Print();

  // The text so far, null-terminated, without the line's end.
  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  // Appends `count` bytes when all fit before the line's end.
  bool Append(const char* bytes, size_t count);

  char text_[kCapacity] = {};
  size_t length_ = 0;  // at most kCapacity - 2
};
