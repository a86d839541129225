// Feeds arbitrary bytes to both text conversions. Whatever goes in, what comes
// out must be well-formed: converting it again must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firebase/platform/text_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using firebase::NativeChar;
  using firebase::NativeString;
  using firebase::NativeToUtf8;
  using firebase::Utf8ToNative;

  // Bytes as UTF-8.
  const std::string utf8 = NativeToUtf8(
      Utf8ToNative(std::string(reinterpret_cast<const char*>(data), size)));
  if (NativeToUtf8(Utf8ToNative(utf8)) != utf8) std::abort();

  // Byte pairs as UTF-16 code units.
  NativeString units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<NativeChar>(data[i] | (data[i + 1] << 8)));
  }
  const std::string from_units = NativeToUtf8(units);
  if (NativeToUtf8(Utf8ToNative(from_units)) != from_units) std::abort();
  return 0;
}
