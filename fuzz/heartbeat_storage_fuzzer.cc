// Feeds arbitrary bytes to HeartbeatStorage::Read as the content of a heartbeat
// file: it must never crash or read out of bounds, and whatever it accepts must
// encode and decode back unchanged.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "firebase/heartbeat/heartbeat_storage.h"
#include "firebase/log/logger.h"

namespace {

using firebase::heartbeat::HeartbeatStorage;
using firebase::heartbeat::StoredHeartbeats;

// Drops every message: failures are expected here, and printing them is slow.
class SilentLogger : public firebase::LoggerBase {
 public:
  void SetLogLevel(firebase::LogLevel) override {}
  firebase::LogLevel GetLogLevel() const override {
    return firebase::kLogLevelVerbose;
  }
  void LogMessageImplV(firebase::LogLevel, const char*,
                       va_list) const override {}
};

struct Fixture {
  Fixture() : logger(&sink, firebase::kLogLevelVerbose) {
    // The heartbeat folder goes below a private temporary directory, in memory
    // where the system has such a place: rewriting a file on a disk file system
    // may flush it on every close, which would make each run cost milliseconds.
    char in_memory[] = "/dev/shm/heartbeat_storage_fuzzer_XXXXXX";
    char on_disk[] = "/tmp/heartbeat_storage_fuzzer_XXXXXX";
    const char* folder = mkdtemp(in_memory);
    if (folder == nullptr) folder = mkdtemp(on_disk);
    if (folder == nullptr) abort();
    setenv("XDG_DATA_HOME", folder, 1);
    static std::string removal;
    removal = std::string("rm -rf '") + folder + "'";
    atexit([] {
      if (system(removal.c_str()) != 0) perror("heartbeat_storage_fuzzer");
    });
    storage = std::make_unique<HeartbeatStorage>("fuzz", logger);
    path = firebase::NativeToUtf8(storage->file_path());
    if (path.empty()) abort();
  }
  SilentLogger sink;
  firebase::Logger logger;
  std::unique_ptr<HeartbeatStorage> storage;
  std::string path;
};

Fixture& GetFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fixture = GetFixture();
  FILE* file = fopen(fixture.path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);

  StoredHeartbeats log;
  log.last_date = "not replaced";
  if (!fixture.storage->Read(&log))
    abort();  // Fuzz inputs stay under the limit.
  if (log.last_date == "not replaced") abort();

  // What was read encodes and decodes back the same. (In memory: Write flushes
  // to disk, which would cost more than everything else here.)
  const std::string bytes = firebase::heartbeat::SerializeStoredHeartbeats(log);
  StoredHeartbeats again;
  if (!firebase::heartbeat::ParseStoredHeartbeats(bytes.data(), bytes.size(),
                                                  &again) ||
      !(again == log)) {
    abort();
  }
  return 0;
}
