// Feeds arbitrary bytes to the standard message codec. Decoding must never
// crash, read out of bounds or take more heap than decode_heap_bound.h allows;
// whatever decodes must encode again, and that encoding must decode and
// re-encode to the very same bytes (unless a NaN makes map key order
// meaningless).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "decode_heap_bound.h"
#include "flutter/encodable_value.h"
#include "flutter/standard_message_codec.h"

namespace {

bool HasNaN(const flutter::EncodableValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return std::isnan(*d);
  if (const auto* list = std::get_if<std::vector<double>>(&value)) {
    for (double d : *list) {
      if (std::isnan(d)) return true;
    }
  }
  if (const auto* list = std::get_if<flutter::EncodableList>(&value)) {
    for (const auto& item : *list) {
      if (HasNaN(item)) return true;
    }
  }
  if (const auto* map = std::get_if<flutter::EncodableMap>(&value)) {
    for (const auto& [key, item] : *map) {
      if (HasNaN(key) || HasNaN(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  std::unique_ptr<flutter::EncodableValue> value;
  {
    velko_fuzz::DecodeHeapBound bound(size);
    value = codec.DecodeMessage(data, size);
    bound.Check();
  }
  if (!value) return 0;

  const std::unique_ptr<std::vector<uint8_t>> first =
      codec.EncodeMessage(*value);
  std::unique_ptr<flutter::EncodableValue> again = codec.DecodeMessage(*first);
  if (!again) std::abort();  // the codec rejected its own output
  const std::unique_ptr<std::vector<uint8_t>> second =
      codec.EncodeMessage(*again);
  if (!HasNaN(*value) && *first != *second) std::abort();
  return 0;
}
