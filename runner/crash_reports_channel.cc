#include "crash_reports_channel.h"

#include <flutter/byte_streams.h>
#include <flutter/encodable_value.h>
#include <flutter/standard_codec_serializer.h>

#include <string>
#include <vector>

#include "runner/crash/uploader/upload_settings.h"

namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

EncodableValue TextOrNull(const std::string& text) {
  return text.empty() ? EncodableValue() : EncodableValue(text);
}

EncodableValue StateMap() {
  const CrashUploadSettings settings = ReadCrashUploadSettings();
  const ServerUrlSetting& address = settings.address;
  return EncodableValue(EncodableMap{
      {EncodableValue("consent"), EncodableValue(settings.consent)},
      {EncodableValue("allowedByPolicy"), EncodableValue(settings.allowed)},
      {EncodableValue("url"), TextOrNull(address.InUse())},
      {EncodableValue("urlSource"), TextOrNull(address.source)},
      {EncodableValue("urlError"), TextOrNull(address.error)},
      {EncodableValue("uploading"), EncodableValue(settings.Enabled())},
  });
}

std::vector<uint8_t> Success(const EncodableValue& value) {
  std::vector<uint8_t> bytes;
  flutter::ByteStreamWriter stream(&bytes);
  stream.WriteByte(0);
  flutter::StandardCodecSerializer::GetInstance().WriteValue(value, &stream);
  return bytes;
}

std::vector<uint8_t> Error(const std::string& code,
                           const std::string& message) {
  std::vector<uint8_t> bytes;
  flutter::ByteStreamWriter stream(&bytes);
  stream.WriteByte(1);
  const flutter::StandardCodecSerializer& codec =
      flutter::StandardCodecSerializer::GetInstance();
  codec.WriteValue(EncodableValue(code), &stream);
  codec.WriteValue(EncodableValue(message), &stream);
  codec.WriteValue(EncodableValue(), &stream);
  return bytes;
}

// The reply to one method call; empty for a method this channel lacks.
std::vector<uint8_t> Answer(const std::string& method,
                            const EncodableValue& argument) {
  std::string error;
  if (method == "getUploadState") return Success(StateMap());
  if (method == "setUploadConsent") {
    const bool* consent = std::get_if<bool>(&argument);
    if (consent == nullptr) {
      return Error("invalid-argument", "setUploadConsent takes a bool");
    }
    if (!SetCrashUploadConsent(*consent, &error)) {
      return Error("not-saved", error);
    }
    return Success(StateMap());
  }
  if (method == "setUploadUrl") {
    const std::string* url = std::get_if<std::string>(&argument);
    if (url == nullptr && !argument.IsNull()) {
      return Error("invalid-argument", "setUploadUrl takes a String or null");
    }
    const std::string text = url == nullptr ? std::string() : *url;
    if (!text.empty() && !ParseServerUrl(text, &error)) {
      return Error("invalid-url", error);
    }
    if (!SetCrashUploadUrl(text, &error)) return Error("not-saved", error);
    return Success(StateMap());
  }
  return {};
}

}  // namespace

void RegisterCrashReportsChannel(flutter::BinaryMessenger* messenger) {
  messenger->SetMessageHandler(
      kCrashReportsChannel,
      [](const uint8_t* message, size_t size, flutter::BinaryReply reply) {
        flutter::ByteStreamReader stream(message, size);
        const flutter::StandardCodecSerializer& codec =
            flutter::StandardCodecSerializer::GetInstance();
        const EncodableValue method = codec.ReadValue(&stream);
        const EncodableValue argument = codec.ReadValue(&stream);
        const std::string* name = std::get_if<std::string>(&method);
        if (stream.failed() || stream.remaining() != 0 || name == nullptr) {
          const std::vector<uint8_t> bytes =
              Error("invalid-argument", "not a method call");
          reply(bytes.data(), bytes.size());
          return;
        }
        const std::vector<uint8_t> bytes = Answer(*name, argument);
        reply(bytes.empty() ? nullptr : bytes.data(), bytes.size());
      });
}
