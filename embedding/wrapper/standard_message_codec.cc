#include "flutter/standard_message_codec.h"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace flutter {

namespace {

// Bytes of a size in the 1/3/5-byte form.
size_t SizeOfSize(size_t size) {
  return size < 254 ? 1 : size <= 0xFFFF ? 3 : 5;
}

// Bytes of the header and elements of a typed list, padding included.
template <typename T>
size_t TypedListSize(const std::vector<T>& list) {
  return 1 + SizeOfSize(list.size()) + (sizeof(T) - 1) +
         list.size() * sizeof(T);
}

// The encoded size of `value` for the standard kinds (at most a few padding
// bytes more), so that encoding allocates its buffer once. The size of a codec
// extension's value is not known here and is guessed; a larger one costs the
// buffer a regrowth, nothing else.
size_t EncodedSizeEstimate(const EncodableValue& value) {
  constexpr size_t kCustomValueGuess = 256;
  switch (value.index()) {
    case 0:  // null
    case 1:  // bool
      return 1;
    case 2:  // int32
      return 5;
    case 3:  // int64
      return 9;
    case 4:  // double: type, padding to 8, value
      return 16;
    case 5: {
      const size_t size = std::get<std::string>(value).size();
      return 1 + SizeOfSize(size) + size;
    }
    case 6: {
      const size_t size = std::get<std::vector<uint8_t>>(value).size();
      return 1 + SizeOfSize(size) + size;
    }
    case 7:
      return TypedListSize(std::get<std::vector<int32_t>>(value));
    case 8:
      return TypedListSize(std::get<std::vector<int64_t>>(value));
    case 9:
      return TypedListSize(std::get<std::vector<double>>(value));
    case 10: {
      const auto& list = std::get<EncodableList>(value);
      size_t size = 1 + SizeOfSize(list.size());
      for (const EncodableValue& item : list) size += EncodedSizeEstimate(item);
      return size;
    }
    case 11: {
      const auto& map = std::get<EncodableMap>(value);
      size_t size = 1 + SizeOfSize(map.size());
      for (const auto& [key, item] : map) {
        size += EncodedSizeEstimate(key) + EncodedSizeEstimate(item);
      }
      return size;
    }
    case 13:
      return TypedListSize(std::get<std::vector<float>>(value));
    default:
      return kCustomValueGuess;
  }
}

static_assert(
    std::is_same_v<
        std::variant_alternative_t<12, internal::EncodableValueVariant>,
        CustomEncodableValue> &&
        std::is_same_v<
            std::variant_alternative_t<13, internal::EncodableValueVariant>,
            std::vector<float>>,
    "EncodedSizeEstimate follows the order of the alternatives");

}  // namespace

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
  if (serializer == nullptr) {
    serializer = &StandardCodecSerializer::GetInstance();
  }
  // One codec per serializer for the life of the process. The table is never
  // destroyed, so channels may still encode while static objects go away.
  static std::mutex* const mutex = new std::mutex();
  static auto* const codecs =
      new std::map<const StandardCodecSerializer*,
                   std::unique_ptr<const StandardMessageCodec>>();
  std::lock_guard<std::mutex> lock(*mutex);
  auto& codec = (*codecs)[serializer];
  if (!codec) codec.reset(new StandardMessageCodec(serializer));
  return *codec;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(
    const uint8_t* message, size_t message_size) const {
  // The Dart side sends a null message as no bytes at all.
  if (message_size == 0) return std::make_unique<EncodableValue>();
  // A message whose values do not fit in memory is as undecodable as a
  // malformed one; neither may unwind into the caller.
  try {
    ByteStreamReader stream(message, message_size);
    EncodableValue value = serializer_->ReadValue(&stream);
    // Bytes after the one value mean the message is not what the sender
    // wrote.
    if (stream.failed() || stream.remaining() != 0) return nullptr;
    return std::make_unique<EncodableValue>(std::move(value));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

std::unique_ptr<std::vector<uint8_t>>
StandardMessageCodec::EncodeMessageInternal(
    const EncodableValue& message) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  bytes->reserve(EncodedSizeEstimate(message));
  ByteStreamWriter stream(bytes.get());
  serializer_->WriteValue(message, &stream);
  return bytes;
}

}  // namespace flutter
