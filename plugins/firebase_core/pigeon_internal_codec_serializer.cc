#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"

#include <any>
#include <functional>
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
  if (type == kCoreFirebaseOptionsType) {
    // Built in place inside the value that carries it, field by field.
    EncodableValue value(CustomEncodableValue(
        std::any(std::in_place_type<CoreFirebaseOptions>, "", "", "", "")));
    auto* options = std::any_cast<CoreFirebaseOptions>(
        &**std::get_if<CustomEncodableValue>(&value));
    if (!ReadListForm(CoreFirebaseOptions::kListSize, stream,
                      [options](size_t index, EncodableValue&& item) {
                        return options->TakeListItem(index, std::move(item));
                      })) {
      value = EncodableValue();
    }
    return value;
  }
  if (type == kCoreInitializeResponseType) {
    EncodableValue value(CustomEncodableValue(std::any(
        std::in_place_type<CoreInitializeResponse>, "",
        CoreFirebaseOptions("", "", "", ""), flutter::EncodableMap())));
    auto* response = std::any_cast<CoreInitializeResponse>(
        &**std::get_if<CustomEncodableValue>(&value));
    if (!ReadListForm(CoreInitializeResponse::kListSize, stream,
                      [response](size_t index, EncodableValue&& item) {
                        return response->TakeListItem(index, std::move(item));
                      })) {
      value = EncodableValue();
    }
    return value;
  }
  return flutter::StandardCodecSerializer::ReadValueOfType(type, stream);
}

bool PigeonInternalCodecSerializer::ReadListForm(
    size_t list_size, ByteStreamReader* stream,
    const std::function<bool(size_t index, EncodableValue&& item)>& take)
    const {
  // The payload is one value, read as ReadValue would (nesting and all), but
  // its items go straight into their fields. Items after the layout are read
  // and dropped. A payload that is not a list is still read whole, so that a
  // rejected message reports what the standard serializer would.
  if (!stream->EnterNested(kMaxNestingDepth)) return false;
  stream->StartValue();
  bool accepted = false;
  uint8_t type = 0;
  if (stream->ReadByte(&type)) {
    if (type != kListType) {
      ReadValueOfType(type, stream);
    } else {
      const size_t count = ReadSize(stream);
      if (!stream->failed() && stream->ExpectValues(count)) {
        accepted = count >= list_size;
        for (size_t i = 0; i < count && !stream->failed(); ++i) {
          EncodableValue item = ReadValue(stream);
          if (i < list_size && !stream->failed() && !take(i, std::move(item))) {
            accepted = false;
          }
        }
      }
    }
  }
  stream->LeaveNested();
  if (!accepted) stream->Fail();
  return accepted && !stream->failed();
}

const flutter::StandardMessageCodec& GetCodec() {
  return flutter::StandardMessageCodec::GetInstance(
      &PigeonInternalCodecSerializer::GetInstance());
}

}  // namespace firebase_core
