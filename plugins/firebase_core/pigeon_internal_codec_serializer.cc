#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"

#include <any>
#include <optional>
#include <utility>
#include <variant>

#include "plugins/firebase_core/core_firebase_options.h"
#include "plugins/firebase_core/core_initialize_response.h"

namespace firebase_core {
namespace {

using flutter::ByteStreamReader;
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
      stream->WriteByte(kCoreFirebaseOptionsType);
      WriteValue(EncodableValue(options->ToEncodableList()), stream);
      return;
    }
    if (const auto* response =
            std::any_cast<CoreInitializeResponse>(&**custom)) {
      stream->WriteByte(kCoreInitializeResponseType);
      WriteValue(EncodableValue(response->ToEncodableList()), stream);
      return;
    }
  }
  flutter::StandardCodecSerializer::WriteValue(value, stream);
}

EncodableValue PigeonInternalCodecSerializer::ReadValueOfType(
    uint8_t type, ByteStreamReader* stream) const {
  if (type != kCoreFirebaseOptionsType && type != kCoreInitializeResponseType) {
    return flutter::StandardCodecSerializer::ReadValueOfType(type, stream);
  }
  // ReadValue counts nesting, so a chain of plugin type bytes is bounded too.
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
