/*
 * Carries binary messages between the Dart side and host handlers in both directions, and sees to
 * it that a reply is given at most once. A message from Dart goes through DeliverFromDart to the
 * channel's handler, with its reply callback parked in a process-wide table under a numeric handle
 * until SendResponse or ReleaseResponse takes it out. A message from the host goes through
 * SendToDart to the receiver, which gets a callback for the answer. Handlers belong to the thread
 * that created the messenger, while the table has a lock of its own. The C functions at the end
 * check for null and forward to the class.
 */
#include "engine_messenger.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/std_mutex.h"

namespace velko_engine {

namespace {

// The open response handles of every messenger in the process. A handle is the
// number of its entry, so a consumed or foreign handle is simply not found: no
// second answer, and no access to freed memory, whatever the caller does.
class ResponseTable {
 public:
  struct Entry {
    const EngineMessenger* owner;
    std::thread::id platform_thread;
    std::string channel;
    EngineMessenger::DartReplyCallback on_done;
  };

  static ResponseTable& Get() {
    // Never destroyed: handles may be answered during static destruction.
    static ResponseTable* const table = new ResponseTable();
    return *table;
  }

  // Stores the entry and returns its number dressed up as a pointer, which must never be
  // dereferenced. Numbers start at 1, so a handle is not null.
  const FlutterDesktopMessageResponseHandle* Open(Entry entry)
      VELKO_EXCLUDES(mutex_) {
    velko::StdMutexLock lock(mutex_);
    const uint64_t id = next_id_++;
    entries_.emplace(id, std::move(entry));
    return reinterpret_cast<const FlutterDesktopMessageResponseHandle*>(
        static_cast<uintptr_t>(id));
  }

  // Removes and returns the entry of `handle` if it is open and this is its
  // platform thread. Prints the refusal line when it is another thread.
  std::optional<Entry> Consume(
      const FlutterDesktopMessageResponseHandle* handle)
      VELKO_EXCLUDES(mutex_) {
    // Finding and erasing under one lock means that two calls with the same handle cannot both get
    // the entry. The caller runs the callback after the lock is released, so the callback may use
    // the table again.
    velko::StdMutexLock lock(mutex_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) return std::nullopt;
    // The refused entry stays open, so the platform thread can still answer it.
    if (it->second.platform_thread != std::this_thread::get_id()) {
      std::cerr << "Error: channel " << it->second.channel
                << " used from a non-platform thread." << std::endl;
      return std::nullopt;
    }
    Entry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
  }

  void CloseAll(const EngineMessenger* owner) VELKO_EXCLUDES(mutex_) {
    // Declared before the lock, hence destroyed after it: destroying a callback can run the
    // destructors of what it captured, and those may come back to this table. The callbacks are
    // dropped without being called.
    std::vector<Entry> closed;  // callbacks destroyed outside the lock
    velko::StdMutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == owner) {
        closed.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  velko::StdMutex mutex_;
  uint64_t next_id_ VELKO_GUARDED_BY(mutex_) = 1;
  std::unordered_map<uint64_t, Entry> entries_ VELKO_GUARDED_BY(mutex_);
};

// The Dart side's answer to one host message: calls the host's reply function
// once, with an empty reply if the Dart side never answers.
class HostReply {
 public:
  HostReply(FlutterDesktopBinaryReply reply, void* user_data)
      : reply_(reply), user_data_(user_data) {}
  ~HostReply() { Answer(nullptr, 0); }

  HostReply(const HostReply&) = delete;
  HostReply& operator=(const HostReply&) = delete;

  void Answer(const uint8_t* data, size_t size) {
    if (reply_ == nullptr) return;
    FlutterDesktopBinaryReply reply = reply_;
    // Cleared before the call, so that a second answer, even one made from inside the reply
    // function, does nothing. This also keeps the destructor from answering again.
    reply_ = nullptr;
    reply(data, size, user_data_);
  }

 private:
  FlutterDesktopBinaryReply reply_;
  void* user_data_;
};

}  // namespace

EngineMessenger::EngineMessenger()
    : platform_thread_(std::this_thread::get_id()) {}

// Handles still open after this are no longer found, so a late response does nothing instead of
// reaching a messenger that is gone.
EngineMessenger::~EngineMessenger() { ResponseTable::Get().CloseAll(this); }

bool EngineMessenger::CheckPlatformThread(const char* channel) const {
  if (std::this_thread::get_id() == platform_thread_) return true;
  std::cerr << "Error: channel " << channel
            << " used from a non-platform thread." << std::endl;
  return false;
}

void EngineMessenger::DeliverFromDart(const std::string& channel,
                                      const uint8_t* message,
                                      size_t message_size,
                                      DartReplyCallback on_done) {
  // On another thread the message is dropped after the error line, and on_done is not called.
  if (!CheckPlatformThread(channel.c_str())) return;
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    // Without a handler the Dart side gets an empty reply at once, so it does not wait for one.
    if (on_done) on_done(std::vector<uint8_t>());
    return;
  }
  // Copied: the handler may replace or remove itself while it runs.
  const Handler handler = it->second;
  // The entry is opened before the handler runs, so the handler can answer during the call or keep
  // the handle and answer later.
  const FlutterDesktopMessageResponseHandle* handle = ResponseTable::Get().Open(
      {this, platform_thread_, channel, std::move(on_done)});
  // Lives only for this call, so a handler that answers later must copy what it needs and keep
  // just the handle.
  FlutterDesktopMessage delivered = {};
  delivered.struct_size = sizeof(delivered);
  delivered.channel = channel.c_str();
  delivered.message = message;
  delivered.message_size = message_size;
  delivered.response_handle = handle;
  // A failing handler must not take the message loop down with it: the
  // failure is reported, and a message it left unanswered gets an empty reply.
  try {
    handler.callback(ref(), &delivered, handler.user_data);
  } catch (const std::exception& e) {
    ReportHandlerFailure(channel, e.what(), handle);
  } catch (...) {
    ReportHandlerFailure(channel, "unknown exception", handle);
  }
}

void EngineMessenger::ReportHandlerFailure(
    const std::string& channel, const char* what,
    const FlutterDesktopMessageResponseHandle* handle) {
  std::cerr << "Error: handler of channel " << channel << " failed: " << what
            << std::endl;
  // If the handler answered before it threw, its handle is already consumed and no second reply is
  // sent.
  std::optional<ResponseTable::Entry> entry =
      ResponseTable::Get().Consume(handle);
  if (entry && entry->on_done) entry->on_done(std::vector<uint8_t>());
}

// Without a receiver, or with an empty one, SendToDart answers host messages with an empty reply.
void EngineMessenger::SetDartReceiver(DartReceiver receiver) {
  dart_receiver_ = std::move(receiver);
}

bool EngineMessenger::HasHandler(const std::string& channel) const {
  return handlers_.count(channel) != 0;
}

// Returns false only on the wrong thread, and then the reply function is not called. True means
// that the message was taken, not that the Dart side has answered.
bool EngineMessenger::SendToDart(const char* channel, const uint8_t* message,
                                 size_t message_size,
                                 FlutterDesktopBinaryReply reply,
                                 void* user_data) {
  if (!CheckPlatformThread(channel)) return false;
  // Shared by the callback and its copies: when the last of them is destroyed unanswered, the
  // destructor of HostReply sends the empty reply. The pointer held here delays that at least
  // until this function ends.
  auto answer = std::make_shared<HostReply>(reply, user_data);
  if (!dart_receiver_) {
    answer->Answer(nullptr, 0);
    return true;
  }
  // Copies the message into a vector for the receiver; a null message becomes an empty one,
  // whatever its size says.
  std::vector<uint8_t> bytes;
  if (message != nullptr) bytes.assign(message, message + message_size);
  dart_receiver_(channel, bytes, [answer](const std::vector<uint8_t>& data) {
    answer->Answer(data.data(), data.size());
  });
  return true;
}

bool EngineMessenger::SetCallback(const char* channel,
                                  FlutterDesktopMessageCallback callback,
                                  void* user_data) {
  if (!CheckPlatformThread(channel)) return false;
  // A null callback unregisters the channel, which does no harm if nothing was registered.
  // Otherwise the new handler replaces the old one.
  if (callback == nullptr) {
    handlers_.erase(channel);
  } else {
    handlers_[channel] = Handler{callback, user_data};
  }
  return true;
}

bool EngineMessenger::RemoveCallbackOf(const char* channel, void* user_data) {
  if (!CheckPlatformThread(channel)) return false;
  auto it = handlers_.find(channel);
  // Compares user_data so that a former owner cannot remove its successor: if A registers, then B
  // takes over the channel, a late removal by A leaves B's handler in place. The result is true in
  // that case too.
  if (it != handlers_.end() && it->second.user_data == user_data) {
    handlers_.erase(it);
  }
  return true;
}

void EngineMessenger::SendResponse(
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length) {
  std::optional<ResponseTable::Entry> entry =
      ResponseTable::Get().Consume(handle);
  // A handle that is unknown, already used or presented on another thread ends here without a
  // reply.
  if (!entry || !entry->on_done) return;
  std::vector<uint8_t> reply;
  if (data != nullptr) reply.assign(data, data + data_length);
  entry->on_done(std::move(reply));
}

void EngineMessenger::ReleaseResponse(
    const FlutterDesktopMessageResponseHandle* handle) {
  std::optional<ResponseTable::Entry> entry =
      ResponseTable::Get().Consume(handle);
  if (!entry || !entry->on_done) return;
  // No value marks a message released unanswered, as distinct from the empty vector of an empty
  // reply.
  entry->on_done(std::nullopt);
}

}  // namespace velko_engine

using velko_engine::EngineMessenger;

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger,
                                          const char* channel,
                                          const uint8_t* message,
                                          size_t message_size,
                                          FlutterDesktopBinaryReply reply,
                                          void* user_data) {
  // Refused before anything is sent, so the reply function is not called in this case.
  if (messenger == nullptr || channel == nullptr) return false;
  return EngineMessenger::FromRef(messenger)->SendToDart(
      channel, message, message_size, reply, user_data);
}

void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef /*messenger*/,
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_length) {
  // The handle alone identifies the message and its messenger.
  EngineMessenger::SendResponse(handle, data, data_length);
}

void FlutterDesktopMessengerReleaseResponseHandle(
    FlutterDesktopMessengerRef /*messenger*/,
    const FlutterDesktopMessageResponseHandle* handle) {
  EngineMessenger::ReleaseResponse(handle);
}

bool FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger,
                                        const char* channel,
                                        FlutterDesktopMessageCallback callback,
                                        void* user_data) {
  if (messenger == nullptr || channel == nullptr) return false;
  return EngineMessenger::FromRef(messenger)->SetCallback(channel, callback,
                                                          user_data);
}

bool FlutterDesktopMessengerRemoveCallbackOf(
    FlutterDesktopMessengerRef messenger, const char* channel,
    void* user_data) {
  if (messenger == nullptr || channel == nullptr) return false;
  return EngineMessenger::FromRef(messenger)->RemoveCallbackOf(channel,
                                                               user_data);
}
