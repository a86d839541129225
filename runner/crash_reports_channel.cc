/*
 * Answers method calls about crash uploads by reading and changing the upload settings.
 * RegisterCrashReportsChannel hands Answer to ServeMethodChannel; for a setter, Answer checks the
 * argument, saves the change and replies with a fresh StateMap, or with an error if either step
 * fails. No state is kept here between calls.
 */
#include "crash_reports_channel.h"

#include <flutter/encodable_value.h>

#include <string>
#include <vector>

#include "method_channel.h"
#include "runner/crash/uploader/upload_settings.h"

namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

EncodableValue TextOrNull(const std::string& text) {
  return text.empty() ? EncodableValue() : EncodableValue(text);
}

EncodableValue StateMap() {
  // A single read supplies every entry of the map; `address` refers into this local copy.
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

// The reply to one method call; empty for a method this channel lacks.
MethodReply Answer(const std::string& method, const EncodableValue& argument) {
  std::string error;
  if (method == "getUploadState") return SuccessReply(StateMap());
  if (method == "setUploadConsent") {
    const bool* consent = std::get_if<bool>(&argument);
    if (consent == nullptr) {
      return ErrorReply("invalid-argument", "setUploadConsent takes a bool");
    }
    if (!SetCrashUploadConsent(*consent, &error)) {
      return ErrorReply("not-saved", error);
    }
    // The settings are read again after the save, so the reply shows the resulting state: consent
    // can be true while uploading is false.
    return SuccessReply(StateMap());
  }
  if (method == "setUploadUrl") {
    const std::string* url = std::get_if<std::string>(&argument);
    if (url == nullptr && !argument.IsNull()) {
      return ErrorReply("invalid-argument",
                        "setUploadUrl takes a String or null");
    }
    // Null and "" both become empty text, which skips the URL check and reaches SetCrashUploadUrl
    // as the wish to forget the app's URL.
    const std::string text = url == nullptr ? std::string() : *url;
    if (!text.empty() && !ParseServerUrl(text, &error)) {
      return ErrorReply("invalid-url", error);
    }
    if (!SetCrashUploadUrl(text, &error)) return ErrorReply("not-saved", error);
    return SuccessReply(StateMap());
  }
  return {};
}

}  // namespace

void RegisterCrashReportsChannel(flutter::BinaryMessenger* messenger) {
  ServeMethodChannel(messenger, kCrashReportsChannel, Answer);
}
