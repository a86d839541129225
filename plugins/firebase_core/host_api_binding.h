// What the plugin's channel handlers share: argument checks, channel names,
// and answering failures.
//
// A handler reads the arguments of a message in position order. The first
// failure wins and is answered as [description, "Error", null]: a message that
// is not a list or an item of the wrong kind is "bad variant access", a list
// too short for a position is "invalid vector subscript", a custom value
// holding another type is "Bad any_cast", and a null item is the argument's own
// text. These texts are what the Dart side has always received, so they are
// produced here explicitly rather than taken from the C++ runtime's exceptions.
//
// Example:
//   ChannelArguments args(message);
//   const std::string* name = args.String(0, "app_name_arg unexpectedly
//   null."); const bool* enabled = args.Bool(1, "enabled_arg unexpectedly
//   null."); if (args.failed()) return reply(WrapError(args.error()));
//
// RunReplyingToFailures answers a failure thrown by a host operation,
// ChannelName appends the optional channel-name suffix, and BindChannel sets or
// removes one channel's handler.
#pragma once

#include <functional>
#include <string>

#include "flutter/basic_message_channel.h"
#include "flutter/encodable_value.h"
#include "plugins/firebase_core/core_firebase_options.h"

namespace firebase_core {

class ChannelArguments {
 public:
  // `message` must outlive this object.
  explicit ChannelArguments(const flutter::EncodableValue& message);

  // Each returns the argument at `position`, or null when this or an earlier
  // read failed; the returned pointer lives as long as `message`.
  const std::string* String(size_t position, const char* null_text);
  const bool* Bool(size_t position, const char* null_text);
  const CoreFirebaseOptions* Options(size_t position, const char* null_text);

  bool failed() const { return !error_.empty(); }
  // The description of the first failure.
  const std::string& error() const { return error_; }

 private:
  // The item at `position`, or null after recording why there is none.
  const flutter::EncodableValue* Item(size_t position, const char* null_text);
  void Fail(const char* description);

  const flutter::EncodableList* list_;
  std::string error_;
};

// Runs `operation`; if it throws, answers [description, "Error", null] through
// `reply` and returns normally, so the handler stays usable.
void RunReplyingToFailures(
    const flutter::MessageReply<flutter::EncodableValue>& reply,
    const std::function<void()>& operation);

// `base`, followed by "." and `suffix` when the suffix is not empty.
std::string ChannelName(const std::string& base, const std::string& suffix);

// Sets `handler` on the channel `base` (with the optional suffix) of
// `messenger`, using the plugin codec; an empty handler removes the channel's
// handler.
void BindChannel(flutter::BinaryMessenger* messenger, const std::string& base,
                 const std::string& suffix,
                 flutter::MessageHandler<flutter::EncodableValue> handler);

}  // namespace firebase_core
