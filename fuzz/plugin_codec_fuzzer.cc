// Feeds arbitrary bytes to the plugin codec (the standard message codec with
// the plugin's options and response types). Decoding must never crash, read
// out of bounds or take more heap than decode_heap_bound.h allows; whatever
// decodes must encode again, and that encoding must decode and re-encode to the
// very same bytes.
#include <any>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "decode_heap_bound.h"
#include "plugins/firebase_core/core_initialize_response.h"
#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

bool HasNaN(const EncodableValue& value);

// True when `value` holds something whose map-key order is not a total order:
// custom values compare by address and NaN compares with nothing, so a map
// with such keys may come back in another order.
bool HasUnorderedKeyPart(const EncodableValue& value) {
  if (std::holds_alternative<flutter::CustomEncodableValue>(value)) return true;
  if (HasNaN(value)) return true;
  if (const auto* list = std::get_if<EncodableList>(&value)) {
    for (const EncodableValue& item : *list) {
      if (HasUnorderedKeyPart(item)) return true;
    }
  }
  if (const auto* map = std::get_if<EncodableMap>(&value)) {
    for (const auto& [key, item] : *map) {
      if (HasUnorderedKeyPart(key) || HasUnorderedKeyPart(item)) return true;
    }
  }
  return false;
}

bool HasNaN(const EncodableValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return std::isnan(*d);
  if (const auto* v = std::get_if<std::vector<double>>(&value)) {
    for (double d : *v) {
      if (std::isnan(d)) return true;
    }
  }
  if (const auto* v = std::get_if<std::vector<float>>(&value)) {
    for (float f : *v) {
      if (std::isnan(f)) return true;
    }
  }
  return false;
}

// True when some map (at any depth, including the extra values of a decoded
// response) has a key with an unordered part.
bool HasUnorderedMapKey(const EncodableValue& value) {
  if (const auto* custom = std::get_if<flutter::CustomEncodableValue>(&value)) {
    const auto* response =
        std::any_cast<firebase_core::CoreInitializeResponse>(&**custom);
    return response != nullptr &&
           HasUnorderedMapKey(EncodableValue(response->extra_values()));
  }
  if (const auto* list = std::get_if<EncodableList>(&value)) {
    for (const EncodableValue& item : *list) {
      if (HasUnorderedMapKey(item)) return true;
    }
  }
  if (const auto* map = std::get_if<EncodableMap>(&value)) {
    for (const auto& [key, item] : *map) {
      if (HasUnorderedKeyPart(key) || HasUnorderedMapKey(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const flutter::StandardMessageCodec& codec = firebase_core::GetCodec();
  std::unique_ptr<EncodableValue> value;
  {
    velko_fuzz::DecodeHeapBound bound(size);
    value = codec.DecodeMessage(data, size);
    bound.Check();
  }
  if (!value) return 0;

  const auto encoded = codec.EncodeMessage(*value);
  const auto again = codec.DecodeMessage(encoded->data(), encoded->size());
  if (!again) std::abort();  // we wrote something we cannot read
  if (HasUnorderedMapKey(*value)) return 0;
  if (*codec.EncodeMessage(*again) != *encoded) std::abort();
  return 0;
}
