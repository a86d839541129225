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

// An empty record of each kind, to be filled from its list form.
CoreFirebaseOptions EmptyRecord(std::in_place_type_t<CoreFirebaseOptions>) {
  return CoreFirebaseOptions("", "", "", "");
}
CoreInitializeResponse EmptyRecord(
    std::in_place_type_t<CoreInitializeResponse>) {
  return CoreInitializeResponse("", CoreFirebaseOptions("", "", "", ""), {});
}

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
  switch (type) {
    case kCoreFirebaseOptionsType:
      return ReadRecord<CoreFirebaseOptions>(stream);
    case kCoreInitializeResponseType:
      return ReadRecord<CoreInitializeResponse>(stream);
    default:
      return flutter::StandardCodecSerializer::ReadValueOfType(type, stream);
  }
}

template <typename Record>
EncodableValue PigeonInternalCodecSerializer::ReadRecord(
    ByteStreamReader* stream) const {
  // The payload is one value, a list, so it counts as a nesting level and a
  // chain of record type bytes is bounded like any other nesting.
  if (!stream->EnterNested(kMaxNestingDepth)) return EncodableValue();
  stream->StartValue();
  uint8_t payload_type = 0;
  size_t count = 0;
  if (stream->ReadByte(&payload_type)) {
    if (payload_type == kListType) {
      count = ReadSize(stream);
    } else {
      stream->Fail();
    }
  }
  // The items go straight into a record on the stack rather than into a
  // list, and the record moves to the heap only once the whole list has been
  // read: no list is allocated, and a chain of type bytes cannot allocate a
  // record per byte. Items after the record's own are read and dropped.
  Record record = EmptyRecord(std::in_place_type<Record>);
  if (!stream->failed() && stream->ExpectValues(count)) {
    for (size_t i = 0; i < count && !stream->failed(); ++i) {
      EncodableValue item = ReadValue(stream);
      if (i < Record::kListSize && !stream->failed() &&
          !record.TakeListItem(i, std::move(item))) {
        stream->Fail();
      }
    }
  }
  stream->LeaveNested();
  if (stream->failed() || count < Record::kListSize) {
    stream->Fail();
    return EncodableValue();
  }
  return EncodableValue(CustomEncodableValue(std::move(record)));
}

const flutter::StandardMessageCodec& GetCodec() {
  return flutter::StandardMessageCodec::GetInstance(
      &PigeonInternalCodecSerializer::GetInstance());
}

}  // namespace firebase_core
