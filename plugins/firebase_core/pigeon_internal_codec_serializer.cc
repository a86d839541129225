#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"

#include <any>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/core_initialize_response.h"

namespace firebase_core {
namespace {

using flutter::ByteStreamReader;
using flutter::ByteStreamWriter;
using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableValue;

}  // namespace

const PigeonInternalCodecSerializer&
PigeonInternalCodecSerializer::GetInstance() {
  // Function-local static: thread-safe on first use, destroyed at exit.
  static const PigeonInternalCodecSerializer instance;
  return instance;
}

void PigeonInternalCodecSerializer::WriteValue(
    const EncodableValue& value, flutter::ByteStreamWriter* stream) const {
  if (const auto* custom = std::get_if<CustomEncodableValue>(&value)) {
    if (const auto* options = std::any_cast<CoreFirebaseOptions>(&**custom)) {
      WriteOptions(*options, stream);
      return;
    }
    if (const auto* response =
            std::any_cast<CoreInitializeResponse>(&**custom)) {
      WriteResponse(*response, stream);
      return;
    }
  }
  flutter::StandardCodecSerializer::WriteValue(value, stream);
}

// The list forms are written item by item, byte for byte as the standard
// serializer writes the list that ToEncodableList() would build.
void PigeonInternalCodecSerializer::WriteOptions(
    const CoreFirebaseOptions& options, ByteStreamWriter* stream) const {
  stream->WriteByte(kCoreFirebaseOptionsType);
  stream->WriteByte(kListType);
  WriteSize(CoreFirebaseOptions::kListSize, stream);
  for (size_t i = 0; i < CoreFirebaseOptions::kListSize; ++i) {
    const std::string* text = options.ListItemText(i);
    if (text == nullptr) {
      stream->WriteByte(kNullType);
    } else {
      WriteString(*text, stream);
    }
  }
}

void PigeonInternalCodecSerializer::WriteResponse(
    const CoreInitializeResponse& response, ByteStreamWriter* stream) const {
  stream->WriteByte(kCoreInitializeResponseType);
  stream->WriteByte(kListType);
  WriteSize(CoreInitializeResponse::kListSize, stream);
  WriteString(response.name(), stream);
  WriteOptions(response.options(), stream);
  const std::optional<bool>& flag = response.extra_flag();
  stream->WriteByte(!flag ? kNullType : *flag ? kTrueType : kFalseType);
  const flutter::EncodableMap& map = response.extra_values();
  stream->WriteByte(kMapType);
  WriteSize(map.size(), stream);
  for (const auto& [key, item] : map) {
    WriteValue(key, stream);
    WriteValue(item, stream);
  }
}

void PigeonInternalCodecSerializer::WriteString(
    const std::string& text, ByteStreamWriter* stream) const {
  stream->WriteByte(kStringType);
  WriteSize(text.size(), stream);
  stream->WriteBytes(reinterpret_cast<const uint8_t*>(text.data()),
                     text.size());
}

EncodableValue PigeonInternalCodecSerializer::ReadValueOfType(
    uint8_t type, ByteStreamReader* stream) const {
  if (type != kCoreFirebaseOptionsType && type != kCoreInitializeResponseType) {
    return flutter::StandardCodecSerializer::ReadValueOfType(type, stream);
  }
  // ReadValue counts nesting, so a chain of plugin type bytes is bounded too.
  // The record is built only once its whole list has been read, so that a
  // chain of type bytes cannot allocate a record per byte.
  EncodableValue payload = ReadValue(stream);

  auto* list = std::get_if<EncodableList>(&payload);
  if (list != nullptr && !stream->failed()) {
    if (type == kCoreFirebaseOptionsType) {
      if (auto options =
              CoreFirebaseOptions::FromEncodableList(std::move(*list))) {
        return EncodableValue(CustomEncodableValue(std::move(*options)));
      }
    } else if (auto response = CoreInitializeResponse::FromEncodableList(
                   std::move(*list))) {
      return EncodableValue(CustomEncodableValue(std::move(*response)));
    }
  }
  stream->Fail();
  return EncodableValue();
}

const flutter::StandardMessageCodec& GetCodec() {
  return flutter::StandardMessageCodec::GetInstance(
      &PigeonInternalCodecSerializer::GetInstance());
}

}  // namespace firebase_core
