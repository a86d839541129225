// Heartbeat storage tests that need POSIX: the native flatc, fork and SIGKILL,
// and an app data folder of the test's own.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "firebase/heartbeat/heartbeat_storage.h"
#include "firebase/heartbeat/testing/capturing_logger.h"
#include "firebase/platform/file_access.h"
#include "firebase/platform/testing/scoped_app_data.h"
#include "heartbeats_generated.h"

namespace firebase {
namespace heartbeat {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScopedAppData;
using testing::ScopedTempDir;

// A file that cannot be opened reads as an empty string, so callers see a failed comparison or
// parse, not an error from here.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Also drops blanks inside JSON strings, so both sides of a comparison must go through it: the
// user agent "fire-cpp/12.7.0 flutter-fire-core/3.15.2" is compared with its two parts joined.
std::string WithoutWhitespace(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return std::isspace(c) != 0; }),
             text.end());
  return text;
}

// Decodes with flatc and the schema instead of ParseStoredHeartbeats, so an error shared by the
// storage's own writer and reader cannot hide.
TEST(HeartbeatStoragePosixTest, FlatcDecodesTheFileWithTheSchema) {
  ScopedAppData data;
  CapturingLogger sink;
  Logger logger(&sink, kLogLevelVerbose);
  HeartbeatStorage storage(".__FIRAPP_DEFAULT", logger);
  StoredHeartbeats log;
  log.last_date = "2024-03-05";
  log.dates_by_agent["fire-cpp/12.7.0 flutter-fire-core/3.15.2"] = {
      "2024-03-01", "2024-03-05"};
  // An agent without days still gets a vector, hence "dates": [] below. "b" comes first there
  // because the map is ordered by key, not by insertion.
  log.dates_by_agent["b"] = {};
  ASSERT_TRUE(storage.Write(log));
  const fs::path file = fs::path(data.base()) / "firebase-heartbeat" /
                        "heartbeats-__FIRAPP_DEFAULT";
  ASSERT_EQ(fs::path(NativeToUtf8(storage.file_path())), file);

  ScopedTempDir out;
  // The buffer is finished without a file identifier, which flatc accepts only with --raw-binary.
  // The "--" separates the schema from the binary input, and flatc names its output after that
  // input.
  const std::string command =
      std::string(VELKO_FLATC) + " --json --strict-json --raw-binary -o '" +
      out.path().string() + "' '" + VELKO_HEARTBEATS_SCHEMA + "' -- '" +
      file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string json =
      Contents(out.path() / "heartbeats-__FIRAPP_DEFAULT.json");
  EXPECT_EQ(WithoutWhitespace(json), WithoutWhitespace(R"({
              "last_date": "2024-03-05",
              "agents": [
                {"user_agent": "b", "dates": []},
                {"user_agent": "fire-cpp/12.7.0 flutter-fire-core/3.15.2",
                 "dates": ["2024-03-01", "2024-03-05"]}
              ]
            })"))
      << json;
}

TEST(HeartbeatStoragePosixTest, WithoutADirectoryEveryOperationFails) {
  ScopedAppData data;
  const std::string directory = data.base() + "/firebase-heartbeat";
  // A plain file where the folder should go makes AppDataDir report an error, which leaves the
  // storage with an empty path.
  std::ofstream(directory) << "a file in the way";
  CapturingLogger sink;
  Logger logger(&sink, kLogLevelVerbose);
  HeartbeatStorage storage("com.example.app", logger);
  EXPECT_TRUE(storage.file_path().empty());
  StoredHeartbeats log;
  EXPECT_FALSE(storage.Read(&log));
  EXPECT_FALSE(storage.Write(log));
  // The first two messages come from the constructor: computing the path, then touching the file.
  // Read and Write add one each, with '' for the empty path.
  EXPECT_EQ(sink.messages(),
            (std::vector<std::string>{
                "ERROR: Could not create directory " + directory +
                    ": non-directory already exists",
                "ERROR: Unable to open ''.",
                "ERROR: Unable to open '' for reading.",
                "ERROR: Unable to open '' for writing.",
            }));
  EXPECT_EQ(Contents(directory), "a file in the way");
  // Nothing was written next to the test either.
  for (const auto& entry : fs::directory_iterator(fs::current_path())) {
    EXPECT_FALSE(
        internal::IsTemporaryFileName(entry.path().filename().string()))
        << entry.path();
  }
}

// A process killed at any moment while it rewrites the file never leaves a file
// that fails verification: readers find one complete log or the other.
TEST(HeartbeatStoragePosixTest, KilledWriterNeverLeavesABrokenFile) {
  ScopedAppData data;
  CapturingLogger sink;
  Logger logger(&sink, kLogLevelVerbose);
  HeartbeatStorage storage("com.example.fault", logger);
  // The two logs differ greatly in size (1 date against 40 * 30 = 1200), so a cut-off or mixed
  // file could not equal either.
  StoredHeartbeats small;
  small.last_date = "2024-01-01";
  small.dates_by_agent["a"] = {"2024-01-01"};
  StoredHeartbeats large;
  large.last_date = "2024-12-31";
  for (int agent = 0; agent < 40; ++agent) {
    auto& dates = large.dates_by_agent["agent-" + std::to_string(agent)];
    for (int day = 0; day < 30; ++day)
      dates.push_back("2024-12-" + std::to_string(day));
  }
  // Needed before the first fork: a child may die before its first write, and the empty file made
  // by the constructor would not parse.
  ASSERT_TRUE(storage.Write(small));
  const fs::path file(NativeToUtf8(storage.file_path()));

  std::mt19937 random(20240305);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int kills = 0;
  while (kills < 300 && std::chrono::steady_clock::now() < deadline) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the parent's checks; only
      // SIGKILL ends it.
      for (bool flip = false;; flip = !flip)
        storage.Write(flip ? large : small);
    }
    // Waits 0 to 2999 microseconds, so that kills land at different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes the file any more, so the read below sees a settled
    // state.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ++kills;

    const std::string bytes = Contents(file);
    StoredHeartbeats got;
    ASSERT_TRUE(ParseStoredHeartbeats(bytes.data(), bytes.size(), &got))
        << "after kill " << kills << ", " << bytes.size() << " bytes";
    // Either log is right, since the kill may come before or after the rename.
    ASSERT_TRUE(got == small || got == large) << "after kill " << kills;
  }
  // The loop can end on its six-second deadline; this keeps a run with too few kills from passing.
  EXPECT_GE(kills, 20);
}

}  // namespace
}  // namespace heartbeat
}  // namespace firebase
