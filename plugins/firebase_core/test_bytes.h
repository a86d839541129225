// Hand-written wire bytes for the plugin's tests, so that expected messages do
// not come from the codec under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace firebase_core {
namespace testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    for (uint8_t byte : part) out.push_back(byte);
  }
  return out;
}

// A string value shorter than 65536 bytes: 07, the size (with the 254
// escape for 254 and more), the bytes.
inline Bytes Str(const std::string& text) {
  Bytes out{0x07};
  if (text.size() < 254) {
    out.push_back(static_cast<uint8_t>(text.size()));
  } else {
    out.push_back(254);
    out.push_back(static_cast<uint8_t>(text.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(text.size() >> 8));
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The six channel names the Dart side uses.
inline constexpr char kCoreChannelPrefix[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi.";
inline constexpr char kAppChannelPrefix[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseAppHostApi.";
inline const std::string kInitializeApp =
    std::string(kCoreChannelPrefix) + "initializeApp";
inline const std::string kInitializeCore =
    std::string(kCoreChannelPrefix) + "initializeCore";
inline const std::string kOptionsFromResource =
    std::string(kCoreChannelPrefix) + "optionsFromResource";
inline const std::string kSetDataCollection =
    std::string(kAppChannelPrefix) + "setAutomaticDataCollectionEnabled";
inline const std::string kSetResourceManagement =
    std::string(kAppChannelPrefix) + "setAutomaticResourceManagementEnabled";
inline const std::string kDelete = std::string(kAppChannelPrefix) + "delete";

// Options with required fields "a" "b" "c" "d" and no optional field.
inline Bytes AbcdOptions() {
  return Cat({{0x81, 0x0C, 0x0E},
              Str("a"),
              Str("b"),
              Str("c"),
              Str("d"),
              Bytes(10, 0x00)});
}

// A response named `name` holding AbcdOptions(), flag absent, map empty.
inline Bytes AbcdResponse(const std::string& name) {
  return Cat(
      {{0x82, 0x0C, 0x04}, Str(name), AbcdOptions(), {0x00, 0x0D, 0x00}});
}

// The reply [description, "Error", null].
inline Bytes ErrorReply(const std::string& description) {
  return Cat({{0x0C, 0x03}, Str(description), Str("Error"), {0x00}});
}

}  // namespace testing
}  // namespace firebase_core
