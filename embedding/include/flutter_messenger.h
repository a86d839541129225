// C interface of the engine's message channels, exported by flutter_windows.dll.
//
// A channel is identified by its name. The engine delivers each incoming message
// to the callback registered for its channel, on the platform thread, together
// with a response handle; the receiver answers exactly once with
// FlutterDesktopMessengerSendResponse (an unanswered handle must still be
// released by answering, or the sender waits for ever).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;
typedef struct FlutterDesktopMessageResponseHandle
    FlutterDesktopMessageResponseHandle;

// One incoming message. All pointers are valid only during the callback, except
// `response_handle`, which stays valid until it has been answered.
typedef struct {
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  const FlutterDesktopMessageResponseHandle* response_handle;
} FlutterDesktopMessage;

typedef void (*FlutterDesktopMessageCallback)(
    FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
    void* user_data);

// Called with the reply bytes of a message sent with
// FlutterDesktopMessengerSendWithReply (data may be null when size is 0).
typedef void (*FlutterDesktopBinaryReply)(const uint8_t* data, size_t data_size,
                                          void* user_data);

// Sends a message to the Dart side; `reply` (may be null) receives its answer.
FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(
    FlutterDesktopMessengerRef messenger, const char* channel,
    const uint8_t* message, size_t message_size,
    FlutterDesktopBinaryReply reply, void* user_data);

// Answers the message that `handle` belongs to. The handle is consumed.
FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef messenger,
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length);

// Registers `callback` for `channel`, replacing any earlier one; a null callback
// removes the channel's handler (messages then get an empty reply).
FLUTTER_EXPORT void FlutterDesktopMessengerSetCallback(
    FlutterDesktopMessengerRef messenger, const char* channel,
    FlutterDesktopMessageCallback callback, void* user_data);

#if defined(__cplusplus)
}  // extern "C"
#endif
