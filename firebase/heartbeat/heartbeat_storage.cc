#include "firebase/heartbeat/heartbeat_storage.h"

#include <flatbuffers/flatbuffers.h>

#include <regex>
#include <utility>

#include "firebase/platform/app_data_dir.h"
#include "firebase/platform/file_access.h"
#include "heartbeats_generated.h"

namespace firebase {
namespace heartbeat {
namespace {

constexpr char kHeartbeatDirectory[] = "firebase-heartbeat";
constexpr char kFilePrefix[] = "heartbeats-";

// The verifier's usual limits, spelled out because they bound what a hostile
// file can make us do.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
constexpr flatbuffers::uoffset_t kMaxTables = 1000000;

// The directory path, "/", the file name, in UTF-16; empty when no path can be
// formed (the reason is logged).
NativeString ComputeFilePath(const std::string& app_id, const Logger& logger) {
  std::string error;
  const std::string directory = AppDataDir(kHeartbeatDirectory, true, &error);
  if (!error.empty()) {
    logger.LogError("%s", error.c_str());
    return NativeString();
  }
  if (directory.empty()) return NativeString();
  return Utf8ToNative(directory + "/" + HeartbeatFileName(app_id));
}

}  // namespace

std::string HeartbeatFileName(const std::string& app_id) {
  // One bracket expression; "\\\\" in C++ is the pattern's "\\", a single
  // backslash.
  static const std::regex kRemoved("[/\\\\?%*:|\"<>.,;=]",
                                   std::regex::ECMAScript);
  return kFilePrefix + std::regex_replace(app_id, kRemoved, "");
}

bool ParseStoredHeartbeats(const void* data, size_t size,
                           StoredHeartbeats* out) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  flatbuffers::Verifier verifier(bytes, size, kMaxDepth, kMaxTables);
  if (!fbs::VerifyStoredHeartbeatsBuffer(verifier)) return false;

  const fbs::StoredHeartbeats* root = fbs::GetStoredHeartbeats(bytes);
  StoredHeartbeats result;
  if (root->last_date() != nullptr) result.last_date = root->last_date()->str();
  if (root->agents() != nullptr) {
    for (const fbs::AgentDates* agent : *root->agents()) {
      // A null element cannot pass the verifier, but costs nothing to skip.
      if (agent == nullptr) continue;
      const std::string user_agent =
          agent->user_agent() != nullptr ? agent->user_agent()->str() : "";
      // Two elements with the same user agent merge into one list, in file
      // order.
      std::vector<std::string>& dates = result.dates_by_agent[user_agent];
      if (agent->dates() == nullptr) continue;
      for (const flatbuffers::String* date : *agent->dates()) {
        dates.push_back(date != nullptr ? date->str() : "");
      }
    }
  }
  *out = std::move(result);
  return true;
}

std::string SerializeStoredHeartbeats(const StoredHeartbeats& log) {
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<flatbuffers::Offset<fbs::AgentDates>> agents;
  agents.reserve(log.dates_by_agent.size());
  for (const auto& entry : log.dates_by_agent) {
    const auto user_agent = builder.CreateString(entry.first);
    std::vector<flatbuffers::Offset<flatbuffers::String>> dates;
    dates.reserve(entry.second.size());
    for (const std::string& date : entry.second) {
      dates.push_back(builder.CreateString(date));
    }
    agents.push_back(fbs::CreateAgentDates(builder, user_agent,
                                           builder.CreateVector(dates)));
  }
  const auto last_date = builder.CreateString(log.last_date);
  const auto agent_vector = builder.CreateVector(agents);
  builder.Finish(fbs::CreateStoredHeartbeats(builder, last_date, agent_vector));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                     builder.GetSize());
}

HeartbeatStorage::HeartbeatStorage(const std::string& app_id,
                                   const Logger& logger)
    : file_path_(ComputeFilePath(app_id, logger)), logger_(logger) {
  if (!TouchFile(file_path_)) LogFileError("Unable to open '%s'.");
  // Writers killed part-way leave their temporary files here.
  if (!file_path_.empty()) RemoveStaleTemporaryFiles(file_path_);
}

bool HeartbeatStorage::Read(StoredHeartbeats* out) const {
  std::string bytes;
  switch (ReadWholeFile(file_path_, kMaxFileSize, &bytes)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kOpenFailed:
    case ReadResult::kReadFailed:
      LogFileError("Unable to open '%s' for reading.");
      return false;
    case ReadResult::kSizeUnknown:
      LogFileError("Failed to determine size of '%s'.");
      return false;
    case ReadResult::kTooLarge:
      LogFileError("'%s' is too large to read.");
      return false;
  }
  // A damaged or foreign file reads as an empty log; the next Write replaces
  // it.
  if (!ParseStoredHeartbeats(bytes.data(), bytes.size(), out)) {
    *out = StoredHeartbeats();
  }
  return true;
}

bool HeartbeatStorage::Write(const StoredHeartbeats& log) const {
  // Without a path the temporary file would land in the current directory.
  if (file_path_.empty()) {
    LogFileError("Unable to open '%s' for writing.");
    return false;
  }
  const std::string buffer = SerializeStoredHeartbeats(log);
  switch (ReplaceFileAtomically(file_path_, buffer.data(), buffer.size())) {
    case ReplaceResult::kOk:
      return true;
    case ReplaceResult::kOpenFailed:
      LogFileError("Unable to open '%s' for writing.");
      return false;
    case ReplaceResult::kWriteFailed:
      LogFileError("Unable to write '%s'.");
      return false;
  }
  return false;
}

void HeartbeatStorage::LogFileError(const char* format) const {
  const std::string path = NativeToUtf8(file_path_);
  logger_.LogError(format, path.c_str());
}

}  // namespace heartbeat
}  // namespace firebase
