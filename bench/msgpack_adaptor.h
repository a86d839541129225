// EncodableValue trees in and out of msgpack-c (its C API), for benchmarks
// that compare the project's codecs with msgpack on the same values.
//
// Packing maps each kind to its msgpack counterpart: null, bool, integers,
// double, string (str), bytes (bin), typed lists and lists (array), maps (map).
// Unpacking builds the tree back: integers that fit in 32 bits become int32,
// others int64, bin becomes a byte list, every array a list. Typed lists other
// than bytes therefore come back as lists; the benchmark values hold none.
//
// Example:
//   velko_bench::MsgpackBuffer buffer;
//   velko_bench::MsgpackPack(value, &buffer);
//   auto copy = velko_bench::MsgpackUnpackMessage(buffer.data(),
//   buffer.size());
#pragma once

#include <msgpack.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "flutter/encodable_value.h"

namespace velko_bench {

// msgpack-c's growing output buffer (msgpack_sbuffer), owned.
class MsgpackBuffer {
 public:
  MsgpackBuffer() { msgpack_sbuffer_init(&buffer_); }
  ~MsgpackBuffer() { msgpack_sbuffer_destroy(&buffer_); }

  MsgpackBuffer(const MsgpackBuffer&) = delete;
  MsgpackBuffer& operator=(const MsgpackBuffer&) = delete;

  msgpack_sbuffer* get() { return &buffer_; }
  const char* data() const { return buffer_.data; }
  size_t size() const { return buffer_.size; }

 private:
  msgpack_sbuffer buffer_;
};

namespace internal {

template <typename T>
void PackNumbers(const std::vector<T>& list, msgpack_packer* packer) {
  msgpack_pack_array(packer, list.size());
  for (const T item : list) {
    if constexpr (std::is_same_v<T, int32_t>) {
      msgpack_pack_int32(packer, item);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      msgpack_pack_int64(packer, item);
    } else if constexpr (std::is_same_v<T, float>) {
      msgpack_pack_float(packer, item);
    } else {
      msgpack_pack_double(packer, item);
    }
  }
}

inline void Pack(const flutter::EncodableValue& value, msgpack_packer* packer) {
  using flutter::EncodableList;
  using flutter::EncodableMap;
  if (value.IsNull()) {
    msgpack_pack_nil(packer);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    *b ? msgpack_pack_true(packer) : msgpack_pack_false(packer);
  } else if (const auto* i32 = std::get_if<int32_t>(&value)) {
    msgpack_pack_int32(packer, *i32);
  } else if (const auto* i64 = std::get_if<int64_t>(&value)) {
    msgpack_pack_int64(packer, *i64);
  } else if (const auto* d = std::get_if<double>(&value)) {
    msgpack_pack_double(packer, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    msgpack_pack_str(packer, s->size());
    msgpack_pack_str_body(packer, s->data(), s->size());
  } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    msgpack_pack_bin(packer, bytes->size());
    msgpack_pack_bin_body(packer, bytes->data(), bytes->size());
  } else if (const auto* l32 = std::get_if<std::vector<int32_t>>(&value)) {
    PackNumbers(*l32, packer);
  } else if (const auto* l64 = std::get_if<std::vector<int64_t>>(&value)) {
    PackNumbers(*l64, packer);
  } else if (const auto* lf64 = std::get_if<std::vector<double>>(&value)) {
    PackNumbers(*lf64, packer);
  } else if (const auto* lf32 = std::get_if<std::vector<float>>(&value)) {
    PackNumbers(*lf32, packer);
  } else if (const auto* list = std::get_if<EncodableList>(&value)) {
    msgpack_pack_array(packer, list->size());
    for (const auto& item : *list) Pack(item, packer);
  } else if (const auto* map = std::get_if<EncodableMap>(&value)) {
    msgpack_pack_map(packer, map->size());
    for (const auto& [key, item] : *map) {
      Pack(key, packer);
      Pack(item, packer);
    }
  } else {
    msgpack_pack_nil(packer);  // custom values have no msgpack form
  }
}

inline flutter::EncodableValue FromObject(const msgpack_object& object) {
  using flutter::EncodableValue;
  switch (object.type) {
    case MSGPACK_OBJECT_BOOLEAN:
      return EncodableValue(object.via.boolean);
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
      if (object.via.u64 <=
          static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return EncodableValue(static_cast<int32_t>(object.via.u64));
      }
      return EncodableValue(static_cast<int64_t>(object.via.u64));
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
      if (object.via.i64 >= std::numeric_limits<int32_t>::min()) {
        return EncodableValue(static_cast<int32_t>(object.via.i64));
      }
      return EncodableValue(object.via.i64);
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
      return EncodableValue(object.via.f64);
    case MSGPACK_OBJECT_STR:
      return EncodableValue(
          std::string(object.via.str.ptr, object.via.str.size));
    case MSGPACK_OBJECT_BIN: {
      const auto* bytes = reinterpret_cast<const uint8_t*>(object.via.bin.ptr);
      return EncodableValue(
          std::vector<uint8_t>(bytes, bytes + object.via.bin.size));
    }
    case MSGPACK_OBJECT_ARRAY: {
      flutter::EncodableList list;
      list.reserve(object.via.array.size);
      for (uint32_t i = 0; i < object.via.array.size; ++i) {
        list.push_back(FromObject(object.via.array.ptr[i]));
      }
      return EncodableValue(std::move(list));
    }
    case MSGPACK_OBJECT_MAP: {
      flutter::EncodableMap map;
      for (uint32_t i = 0; i < object.via.map.size; ++i) {
        map.insert_or_assign(FromObject(object.via.map.ptr[i].key),
                             FromObject(object.via.map.ptr[i].val));
      }
      return EncodableValue(std::move(map));
    }
    default:
      return EncodableValue();
  }
}

}  // namespace internal

// Appends the msgpack form of `value` to `buffer`.
inline void MsgpackPack(const flutter::EncodableValue& value,
                        MsgpackBuffer* buffer) {
  msgpack_packer packer;
  msgpack_packer_init(&packer, buffer->get(), msgpack_sbuffer_write);
  internal::Pack(value, &packer);
}

// The value packed in `data`, or null when it does not unpack.
inline std::unique_ptr<flutter::EncodableValue> MsgpackUnpackMessage(
    const char* data, size_t size) {
  msgpack_unpacked unpacked;
  msgpack_unpacked_init(&unpacked);
  std::unique_ptr<flutter::EncodableValue> value;
  if (msgpack_unpack_next(&unpacked, data, size, nullptr) ==
      MSGPACK_UNPACK_SUCCESS) {
    value = std::make_unique<flutter::EncodableValue>(
        internal::FromObject(unpacked.data));
  }
  msgpack_unpacked_destroy(&unpacked);
  return value;
}

inline flutter::EncodableValue MsgpackUnpack(const char* data, size_t size) {
  std::unique_ptr<flutter::EncodableValue> value =
      MsgpackUnpackMessage(data, size);
  return value ? std::move(*value) : flutter::EncodableValue();
}

}  // namespace velko_bench
