// C interface of the engine's message channels, exported by
// flutter_windows.dll.
//
// A channel is identified by its name. The engine delivers each incoming
// message to the callback registered for its channel, on the platform thread,
// together with a response handle. The receiver consumes the handle exactly
// once: with FlutterDesktopMessengerSendResponse to answer, or with
// FlutterDesktopMessengerReleaseResponseHandle to say that no answer will come
// (the Dart side then learns that the message went unanswered). A handle that
// is never consumed leaves the sender waiting.
//
// Response handles are opaque tokens, never dereferenced: using one that has
// already been consumed (a second answer) is ignored safely.
//
// Threads: every function here must be called on the platform thread, the one
// the engine delivers messages on. A call from any other thread is refused: it
// prints "Error: channel CHANNEL used from a non-platform thread." on standard
// error and does nothing (a refused answer leaves the handle unconsumed).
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
// Returns false when the message was refused.
FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(
    FlutterDesktopMessengerRef messenger, const char* channel,
    const uint8_t* message, size_t message_size,
    FlutterDesktopBinaryReply reply, void* user_data);

// Answers the message that `handle` belongs to. The handle is consumed.
FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef messenger,
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length);

// Consumes `handle` without answering: the message gets no reply.
FLUTTER_EXPORT void FlutterDesktopMessengerReleaseResponseHandle(
    FlutterDesktopMessengerRef messenger,
    const FlutterDesktopMessageResponseHandle* handle);

// Registers `callback` for `channel`, replacing any earlier one; a null
// callback removes the channel's handler (messages then get an empty reply).
// Returns false when the call was refused (the table is then unchanged), so a
// caller knows whether the engine still holds its earlier `user_data`.
FLUTTER_EXPORT bool FlutterDesktopMessengerSetCallback(
    FlutterDesktopMessengerRef messenger, const char* channel,
    FlutterDesktopMessageCallback callback, void* user_data);

// Removes the handler of `channel` only if it is the one registered with
// `user_data`: a handler that someone else has registered for the same name
// since then stays. Returns false when the call was refused; returns true
// whether or not there was a handler to remove.
FLUTTER_EXPORT bool FlutterDesktopMessengerRemoveCallbackOf(
    FlutterDesktopMessengerRef messenger, const char* channel, void* user_data);

#if defined(__cplusplus)
}  // extern "C"
#endif
