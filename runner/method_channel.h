// A channel of VELKO's own that speaks the standard method codec: each
// message is a method call (the method's name, then its argument), each
// reply a success envelope (0, then the value) or an error envelope (1, then
// the code, the message and null details). A message that is no method call
// gets the error "invalid-argument"; a method the handler does not know
// gets the empty reply of a method that is not implemented.
//
//   ServeMethodChannel(messenger, "velko/updates",
//       [](const std::string& method, const EncodableValue& argument) {
//         if (method == "getState") return SuccessReply(State());
//         return MethodReply();  // not implemented
//       });
#pragma once

#include <flutter/binary_messenger.h>
#include <flutter/encodable_value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// An encoded reply; empty: the method is not implemented.
using MethodReply = std::vector<uint8_t>;

MethodReply SuccessReply(const flutter::EncodableValue& value);
MethodReply ErrorReply(const std::string& code, const std::string& message);

using MethodHandler = std::function<MethodReply(
    const std::string& method, const flutter::EncodableValue& argument)>;

void ServeMethodChannel(flutter::BinaryMessenger* messenger,
                        const std::string& channel, MethodHandler handler);
