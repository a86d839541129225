// The engine's message channels: the portable core behind flutter_messenger.h.
//
// An EngineMessenger holds the channel table (channel name -> callback and
// user data) of one engine and plays both ends of a channel:
//
//  * DeliverFromDart() delivers a message as the Dart side sends it. Without a
//    handler the message is answered at once with an empty reply; with one the
//    callback gets a response handle, and `on_done` runs exactly once, with the
//    reply bytes or with std::nullopt when the handle was released unanswered.
//    (Only if the messenger is destroyed first does `on_done` never run.) A
//    callback that throws is caught here: "Error: handler of channel CHANNEL
//    failed: WHAT" goes to standard error and, unless the callback answered,
//    the message gets an empty reply.
//  * SendToDart() (FlutterDesktopMessengerSendWithReply) hands a host message
//    to the Dart receiver installed with SetDartReceiver(); without one the
//    message is answered at once with an empty reply.
//
// Response handles are one-shot tokens kept in a process-wide table, so a
// second answer, an answer after the messenger is gone, or a stale handle is
// ignored instead of touching freed memory.
//
// Threads: the thread that creates the messenger is its platform thread. Every
// operation must run there; a call from another thread prints
// "Error: channel CHANNEL used from a non-platform thread." on standard error
// and is dropped, so a threading fault in a plugin shows up in tests rather
// than as a crash in the field.
//
// Example:
//   velko_engine::EngineMessenger messenger;
//   FlutterDesktopMessengerSetCallback(messenger.ref(), "echo", &Echo,
//   nullptr); messenger.DeliverFromDart("echo", bytes.data(), bytes.size(),
//       [](std::optional<std::vector<uint8_t>> reply) { ... });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flutter_messenger.h"

namespace velko_engine {

class EngineMessenger {
 public:
  // What the Dart side learns about a message it sent: the reply bytes, or
  // std::nullopt when the receiver released the message without replying.
  using DartReplyCallback =
      std::function<void(std::optional<std::vector<uint8_t>> reply)>;

  // Answers a host message on behalf of the Dart side (call at most once).
  using DartRespond = std::function<void(const std::vector<uint8_t>& reply)>;
  // The Dart side's receiver of host messages.
  using DartReceiver =
      std::function<void(const std::string& channel,
                         const std::vector<uint8_t>& message, DartRespond)>;

  EngineMessenger();
  // Forgets the response handles still open (their `on_done` never runs).
  ~EngineMessenger();

  EngineMessenger(const EngineMessenger&) = delete;
  EngineMessenger& operator=(const EngineMessenger&) = delete;

  // The C handle of this messenger and back.
  FlutterDesktopMessengerRef ref() {
    return reinterpret_cast<FlutterDesktopMessengerRef>(this);
  }
  static EngineMessenger* FromRef(FlutterDesktopMessengerRef ref) {
    return reinterpret_cast<EngineMessenger*>(ref);
  }

  // Delivers a message from the Dart side (see above). `message` may be null
  // when `message_size` is 0.
  void DeliverFromDart(const std::string& channel, const uint8_t* message,
                       size_t message_size, DartReplyCallback on_done);

  void SetDartReceiver(DartReceiver receiver);
  bool HasHandler(const std::string& channel) const;

  // True on the platform thread; otherwise prints the refusal line for
  // `channel` and returns false.
  bool CheckPlatformThread(const char* channel) const;

  // Backends of the C functions.
  bool SendToDart(const char* channel, const uint8_t* message,
                  size_t message_size, FlutterDesktopBinaryReply reply,
                  void* user_data);
  bool SetCallback(const char* channel, FlutterDesktopMessageCallback callback,
                   void* user_data);
  bool RemoveCallbackOf(const char* channel, void* user_data);
  static void SendResponse(const FlutterDesktopMessageResponseHandle* handle,
                           const uint8_t* data, size_t data_length);
  static void ReleaseResponse(
      const FlutterDesktopMessageResponseHandle* handle);

 private:
  struct Handler {
    FlutterDesktopMessageCallback callback;
    void* user_data;
  };

  // Prints the failure of a channel's handler and answers its message with an
  // empty reply unless the handler did.
  static void ReportHandlerFailure(
      const std::string& channel, const char* what,
      const FlutterDesktopMessageResponseHandle* handle);

  const std::thread::id platform_thread_;
  std::map<std::string, Handler> handlers_;
  DartReceiver dart_receiver_;
};

}  // namespace velko_engine
