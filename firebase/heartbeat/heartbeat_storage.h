// HeartbeatStorage: one app's heartbeat file, read and written whole.
//
// The file holds a StoredHeartbeats log (the newest recorded day, and for each
// user-agent text the days recorded for it) as a FlatBuffers buffer with root
// table StoredHeartbeats (heartbeats.fbs). It lives in the folder
// "firebase-heartbeat" below the local application data folder (see
// AppDataDir) and is named "heartbeats-" plus the app identifier with each of
// the characters / \ ? % * : | " < > . , ; = removed: ".__FIRAPP_DEFAULT"
// gives "heartbeats-__FIRAPP_DEFAULT". Because '/', '\' and '.' are removed,
// no identifier can name a file outside that folder.
//
//   HeartbeatStorage storage(package_name + "." + app_name, logger);
//   StoredHeartbeats log;
//   if (storage.Read(&log)) {
//     log.last_date = today;
//     log.dates_by_agent[user_agent].push_back(today);
//     storage.Write(log);
//   }
//
// Read refuses files over 512000 bytes and reads a file that is not a valid
// buffer as an empty log. Write replaces the file atomically (temporary file,
// flush, rename), so a reader, or the next run after a crash, finds the old or
// the new complete log; the temporary file's name is short and bounded in
// length, so every heartbeat file that can be created can be written, and each
// write has a temporary file of its own. Setting up a storage removes the
// temporary files that writers killed part-way left in the folder, never one a
// live writer holds (RemoveStaleTemporaryFiles). Every failure, including a
// write that fails after its temporary file was made ("Unable to write '%s'."),
// is logged at error level on the app's logger, which must outlive the storage.
//
// Threads: constructed on the thread that creates the app, then used by one
// thread at a time (the heartbeat controller's worker). Other threads and
// processes may use the same file at once; the last Write wins.
#ifndef FIREBASE_HEARTBEAT_HEARTBEAT_STORAGE_H_
#define FIREBASE_HEARTBEAT_HEARTBEAT_STORAGE_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "firebase/log/logger.h"
#include "firebase/platform/text_conversion.h"

namespace firebase {
namespace heartbeat {

// The heartbeat log in memory.
struct StoredHeartbeats {
  // The last day on which a heartbeat was recorded ("%Y-%m-%d"); empty if none.
  std::string last_date;
  // For each user-agent text, in byte-wise order, the days recorded for it in
  // the order they were added.
  std::map<std::string, std::vector<std::string>> dates_by_agent;

  bool operator==(const StoredHeartbeats& other) const {
    return last_date == other.last_date &&
           dates_by_agent == other.dates_by_agent;
  }
};

class HeartbeatStorage {
 public:
  // Files larger than this are never read.
  static constexpr size_t kMaxFileSize = 512000;

  // Computes the file path from `app_id` (UTF-8), creates the folder and an
  // empty file if they are missing and removes stale temporary files from the
  // folder. Failures are logged; the storage then fails every Read and Write.
  HeartbeatStorage(const std::string& app_id, const Logger& logger);
  HeartbeatStorage(const HeartbeatStorage&) = delete;
  HeartbeatStorage& operator=(const HeartbeatStorage&) = delete;

  // Replaces `*out` with the file's log (an empty log if the file is not a
  // valid heartbeat buffer) and returns true; returns false, with `*out`
  // untouched, if the file cannot be opened, measured or read, or is too large.
  bool Read(StoredHeartbeats* out) const;

  // Replaces the file with `log`. True if the whole buffer reached the file.
  bool Write(const StoredHeartbeats& log) const;

  // The full path of the file; empty if none could be formed.
  const NativeString& file_path() const { return file_path_; }

 private:
  void LogFileError(const char* format) const;

  NativeString file_path_;
  const Logger& logger_;
};

// The heartbeat file name for `app_id`: "heartbeats-" and the identifier with
// the characters / \ ? % * : | " < > . , ; = removed. All other bytes stay.
std::string HeartbeatFileName(const std::string& app_id);

// Decodes a heartbeat buffer. Returns false, leaving `*out` untouched, if the
// bytes do not verify as a StoredHeartbeats buffer.
bool ParseStoredHeartbeats(const void* data, size_t size,
                           StoredHeartbeats* out);

// Encodes `log` as a heartbeat buffer.
std::string SerializeStoredHeartbeats(const StoredHeartbeats& log);

}  // namespace heartbeat
}  // namespace firebase

#endif  // FIREBASE_HEARTBEAT_HEARTBEAT_STORAGE_H_
