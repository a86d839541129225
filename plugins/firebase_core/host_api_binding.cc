/*
 * Turns the arguments of a decoded channel message into typed pointers, and exceptions from host
 * operations into error replies. String, Bool and Options all go through Item, which deals with an
 * earlier failure, a missing list, a short list and a null item before the caller checks the type.
 * The reads share error_: once it is set, later reads return null without looking at the message,
 * so a handler can make its reads in a row and test failed() once.
 */
#include "plugins/firebase_core/host_api_binding.h"

#include <any>
#include <exception>
#include <utility>
#include <variant>

#include "plugins/firebase_core/pigeon_internal_codec_serializer.h"
#include "plugins/firebase_core/wrap_error.h"

namespace firebase_core {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableValue;

constexpr char kBadVariantAccess[] = "bad variant access";
constexpr char kBadAnyCast[] = "Bad any_cast";
constexpr char kInvalidVectorSubscript[] = "invalid vector subscript";

// A message that is not a list leaves list_ null and records nothing yet; the first read reports
// it.
ChannelArguments::ChannelArguments(const EncodableValue& message)
    : list_(std::get_if<EncodableList>(&message)) {}

void ChannelArguments::Fail(const char* description) {
  // An empty error_ means no failure, so a description must not be empty or the failure would go
  // unnoticed.
  if (error_.empty()) error_ = description;
}

const EncodableValue* ChannelArguments::Item(size_t position,
                                             const char* null_text) {
  if (failed()) return nullptr;
  if (list_ == nullptr) {
    Fail(kBadVariantAccess);
    return nullptr;
  }
  if (position >= list_->size()) {
    Fail(kInvalidVectorSubscript);
    return nullptr;
  }
  const EncodableValue& item = (*list_)[position];
  // Null is tested before the type, otherwise a null item would be answered as a bad variant
  // access instead of with the argument's own text.
  if (item.IsNull()) {
    Fail(null_text);
    return nullptr;
  }
  return &item;
}

const std::string* ChannelArguments::String(size_t position,
                                            const char* null_text) {
  const EncodableValue* item = Item(position, null_text);
  if (item == nullptr) return nullptr;
  const auto* value = std::get_if<std::string>(item);
  if (value == nullptr) Fail(kBadVariantAccess);
  return value;
}

const bool* ChannelArguments::Bool(size_t position, const char* null_text) {
  const EncodableValue* item = Item(position, null_text);
  if (item == nullptr) return nullptr;
  const auto* value = std::get_if<bool>(item);
  if (value == nullptr) Fail(kBadVariantAccess);
  return value;
}

const CoreFirebaseOptions* ChannelArguments::Options(size_t position,
                                                     const char* null_text) {
  const EncodableValue* item = Item(position, null_text);
  if (item == nullptr) return nullptr;
  const auto* custom = std::get_if<CustomEncodableValue>(item);
  if (custom == nullptr) {
    Fail(kBadVariantAccess);
    return nullptr;
  }
  // The pointer form of any_cast yields null on a mismatch, where the reference form would throw.
  const auto* value = std::any_cast<CoreFirebaseOptions>(&**custom);
  if (value == nullptr) Fail(kBadAnyCast);
  return value;
}

void RunReplyingToFailures(const flutter::MessageReply<EncodableValue>& reply,
                           const std::function<void()>& operation) {
  // The runtime's own texts for these two differ between C++ libraries; the
  // Dart side is answered with the same text whichever one built us.
  try {
    // The two specific types derive from std::exception, so their handlers must come before the
    // general one or what() would be sent instead.
    operation();
  } catch (const std::bad_variant_access&) {
    reply(WrapError(kBadVariantAccess));
  } catch (const std::bad_any_cast&) {
    reply(WrapError(kBadAnyCast));
  } catch (const std::exception& e) {
    reply(WrapError(e.what()));
  } catch (...) {
    reply(WrapError("unknown failure"));
  }
}

std::string ChannelName(const std::string& base, const std::string& suffix) {
  return suffix.empty() ? base : base + "." + suffix;
}

void BindChannel(flutter::BinaryMessenger* messenger, const std::string& base,
                 const std::string& suffix,
                 flutter::MessageHandler<flutter::EncodableValue> handler) {
  // The channel object is a local used just to register; the handler stays with the messenger
  // after it is destroyed.
  flutter::BasicMessageChannel<flutter::EncodableValue> channel(
      messenger, ChannelName(base, suffix), &GetCodec());
  channel.SetMessageHandler(std::move(handler));
}

}  // namespace firebase_core
