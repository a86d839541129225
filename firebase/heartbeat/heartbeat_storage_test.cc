#include "firebase/heartbeat/heartbeat_storage.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "firebase/heartbeat/testing/capturing_logger.h"
#include "firebase/platform/file_access.h"
#include "firebase/platform/testing/scoped_app_data.h"
#include "heartbeats_generated.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace firebase {
namespace heartbeat {

// Readable failure output.
void PrintTo(const StoredHeartbeats& log, std::ostream* out) {
  *out << "{last_date=\"" << log.last_date << "\"";
  for (const auto& entry : log.dates_by_agent) {
    *out << ", \"" << entry.first << "\": [";
    for (const std::string& date : entry.second) *out << date << " ";
    *out << "]";
  }
  *out << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScopedAppData;
using testing::UniqueName;
using testing::Utf8Path;

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names of the folder's temporary files of ReplaceFileAtomically.
std::vector<std::string> TemporaryFilesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().u8string();
    if (internal::IsTemporaryFileName(name)) names.push_back(name);
  }
  return names;
}

StoredHeartbeats SeveralAgents() {
  StoredHeartbeats log;
  log.last_date = "2024-03-05";
  log.dates_by_agent["fire-cpp/12.7.0 flutter-fire-core/3.15.2"] = {
      "2024-03-01", "2024-03-02", "2024-03-05"};
  log.dates_by_agent["fire-cpp/12.6.0"] = {"2024-02-28"};
  log.dates_by_agent[""] = {};
  log.dates_by_agent["agent \xc3\xa9"] = {"2024-01-01", "2024-01-02"};
  return log;
}

// Each test gets its own identifier (Windows shares one real app data folder)
// and removes the file it made.
class HeartbeatStorageTest : public ::testing::Test {
 protected:
  HeartbeatStorageTest() : app_logger_(&sink_, kLogLevelVerbose) {}
  ~HeartbeatStorageTest() override {
    for (const fs::path& path : made_) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }

  std::unique_ptr<HeartbeatStorage> MakeStorage(const std::string& id) {
    auto storage = std::make_unique<HeartbeatStorage>(id, app_logger_);
    made_.push_back(PathOf(*storage));
    return storage;
  }
  std::unique_ptr<HeartbeatStorage> MakeStorage() {
    return MakeStorage(UniqueName("com.example.test."));
  }
  static fs::path PathOf(const HeartbeatStorage& storage) {
    return Utf8Path(NativeToUtf8(storage.file_path()));
  }
  fs::path Directory() const {
    return Utf8Path(data_.base() + "/firebase-heartbeat");
  }
  std::string PathText(const HeartbeatStorage& storage) const {
    return NativeToUtf8(storage.file_path());
  }

  ScopedAppData data_;
  CapturingLogger sink_;
  Logger app_logger_;
  std::vector<fs::path> made_;
};

TEST_F(HeartbeatStorageTest, NewFileIsCreatedEmptyAndReadsAsAnEmptyLog) {
  const std::string id = UniqueName("com.example.app.");
  auto storage = MakeStorage(id);
  EXPECT_EQ(PathText(*storage),
            data_.base() + "/firebase-heartbeat/" + HeartbeatFileName(id));
  ASSERT_TRUE(fs::exists(PathOf(*storage)));
  EXPECT_EQ(fs::file_size(PathOf(*storage)), 0u);
  StoredHeartbeats log = SeveralAgents();
  EXPECT_TRUE(storage->Read(&log));
  EXPECT_EQ(log, StoredHeartbeats());
  EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(HeartbeatStorageTest, ConstructionKeepsAnExistingLog) {
  const std::string id = UniqueName("keep.");
  ASSERT_TRUE(MakeStorage(id)->Write(SeveralAgents()));
  auto again = MakeStorage(id);
  StoredHeartbeats log;
  ASSERT_TRUE(again->Read(&log));
  EXPECT_EQ(log, SeveralAgents());
}

TEST_F(HeartbeatStorageTest, RoundTrips) {
  auto storage = MakeStorage();
  for (const StoredHeartbeats& want : {SeveralAgents(), StoredHeartbeats()}) {
    ASSERT_TRUE(storage->Write(want));
    StoredHeartbeats got;
    got.last_date = "stale";
    ASSERT_TRUE(storage->Read(&got));
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(sink_.messages().empty());
  // The temporary file was renamed into place.
  EXPECT_EQ(TemporaryFilesIn(Directory()), std::vector<std::string>());
}

// The file name of the longest identifier is 255 characters, the most a file
// system allows in one name; the temporary file's name does not grow with it.
TEST_F(HeartbeatStorageTest, LongestNameIsWrittenAndLeavesNoTemporaryFile) {
  std::string id = UniqueName("longest_");
  id.resize(255 - std::string("heartbeats-").size(), 'n');
  auto storage = MakeStorage(id);
  ASSERT_EQ(PathOf(*storage).filename().u8string().size(), 255u);
  ASSERT_TRUE(storage->Write(SeveralAgents()));
  StoredHeartbeats got;
  ASSERT_TRUE(storage->Read(&got));
  EXPECT_EQ(got, SeveralAgents());
  EXPECT_TRUE(sink_.messages().empty());
  EXPECT_EQ(TemporaryFilesIn(Directory()), std::vector<std::string>());
}

// Holds a temporary file as a live writer does while it writes: open, and on
// POSIX under an exclusive lock.
class LiveWriter {
 public:
  explicit LiveWriter(const fs::path& path) {
#if defined(_WIN32)
    handle_ =
        CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
#else
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(flock(fd_, LOCK_EX), 0) << path;
#endif
  }
  ~LiveWriter() { Stop(); }
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;

  // The writer dies: its file is nobody's any more.
  void Stop() {
#if defined(_WIN32)
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// Setting up a storage removes the temporary files of writers that died
// part-way, however recent. A file that a live writer holds stays, however
// old (its ids may repeat an old leftover's), and so does every file not named
// like one.
TEST_F(HeartbeatStorageTest, SetUpRemovesOnlyTemporaryFilesNobodyHolds) {
  MakeStorage();  // Creates the folder.
  const auto an_hour_ago =
      fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto make = [&](const std::string& name, bool old) {
    const fs::path path = Directory() / name;
    Put(path, "part of a log");
    if (old) fs::last_write_time(path, an_hour_ago);
    made_.push_back(path);
    return path;
  };
  const std::vector<fs::path> dead = {
      make(internal::TemporaryFileName(0xdead, 0x1f, 7), true),
      make(internal::TemporaryFileName(0xdead, 0x1f, 8), false)};
  std::vector<fs::path> others;
  for (const char* name :
       {"~notes.tmp", "~12-34-5.tmp.old", "x~12-34-5.tmp", "~12_34-5.tmp",
        "~-34-5.tmp", "~12-34-.tmp", "~12--5.tmp", "~1A-2-3.tmp", "~12-34.tmp",
        "~1-2-3-4.tmp"}) {
    others.push_back(make(name, true));
  }
  const fs::path old_live =
      make(internal::TemporaryFileName(0xbeef, 0x2f, 1), true);
  const fs::path new_live =
      make(internal::TemporaryFileName(0xbeef, 0x2f, 2), false);
  LiveWriter old_writer(old_live);
  LiveWriter new_writer(new_live);

  MakeStorage();
  for (const fs::path& path : dead) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(old_live));
  EXPECT_TRUE(fs::exists(new_live));
  for (const fs::path& other : others) EXPECT_TRUE(fs::exists(other)) << other;

  // Nothing was waiting to delete a file when its writer let go.
  old_writer.Stop();
  EXPECT_TRUE(fs::exists(old_live));
  MakeStorage();
  EXPECT_FALSE(fs::exists(old_live));
  EXPECT_TRUE(fs::exists(new_live));
  EXPECT_TRUE(sink_.messages().empty());
}

// A write that fails once its temporary file exists is logged, like every
// other failure: here the heartbeat file's name is taken by a folder.
TEST_F(HeartbeatStorageTest, FailedWriteIsLogged) {
  const std::string id = UniqueName("com.example.blocked.");
  const fs::path file = Directory() / HeartbeatFileName(id);
  MakeStorage();  // Creates the folder.
  fs::create_directory(file);
  auto storage = MakeStorage(id);
  sink_.Clear();
  EXPECT_FALSE(storage->Write(SeveralAgents()));
  EXPECT_EQ(sink_.messages(),
            std::vector<std::string>{"ERROR: Unable to write '" +
                                     PathText(*storage) + "'."});
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(TemporaryFilesIn(Directory()), std::vector<std::string>());
}

// Apps whose names clean to one file name ("a.b" and "ab") write that file
// from their own worker threads at once. Each writer has its own temporary
// file, so the file always holds one writer's whole log, never a mix.
TEST_F(HeartbeatStorageTest, ConcurrentWritersOfOneFileNeverMixTheirLogs) {
  const std::string base = UniqueName("com.example.same.");
  const std::vector<std::string> ids = {base + "a.b", base + "ab",
                                        base + ".a.b.", base + "a,b"};
  constexpr int kWrites = 25;
  std::vector<std::unique_ptr<HeartbeatStorage>> storages;
  std::vector<StoredHeartbeats> logs;
  std::vector<std::string> buffers;  // What each writer writes, encoded.
  for (const std::string& id : ids) {
    storages.push_back(MakeStorage(id));
    ASSERT_EQ(storages.back()->file_path(), storages.front()->file_path());
    // Logs of different lengths, so that a mix cannot pass for any of them.
    StoredHeartbeats log;
    log.last_date = "2024-02-0" + std::to_string(logs.size() + 1);
    std::vector<std::string>& dates = log.dates_by_agent["writer " + id];
    for (size_t d = 0; d <= logs.size() * 30; ++d) {
      dates.push_back("2024-01-" + std::to_string(10 + d % 20));
    }
    logs.push_back(log);
    buffers.push_back(SerializeStoredHeartbeats(log));
  }
  const NativeString path = storages.front()->file_path();

  std::atomic<int> running{static_cast<int>(ids.size())};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  for (size_t w = 0; w < ids.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        if (!storages[w]->Write(logs[w])) ++failed_writes;
      }
      --running;
    });
  }
  // Meanwhile the file is read again and again, as another process would. The
  // reader pauses between reads: on Windows a rename over a file that is open
  // (under Wine even when the reader shares deletion) fails and is retried,
  // so a reader that never lets go would starve the writers.
  int reads = 0;
  std::vector<std::string> mixed;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string bytes;
    if (ReadWholeFile(path, 512000, &bytes) != ReadResult::kOk ||
        bytes.empty()) {
      continue;  // Not written yet.
    }
    ++reads;
    if (std::find(buffers.begin(), buffers.end(), bytes) == buffers.end()) {
      mixed.push_back(bytes);
    }
  } while (running.load() > 0);
  for (auto& writer : writers) writer.join();

  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(mixed.size(), 0u) << "of " << reads << " reads";
  StoredHeartbeats last;
  ASSERT_TRUE(storages.front()->Read(&last));
  EXPECT_NE(std::find(logs.begin(), logs.end(), last), logs.end());
  EXPECT_EQ(TemporaryFilesIn(Directory()), std::vector<std::string>());
  EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(HeartbeatStorageTest, WritesAgentsInByteOrderWithEveryField) {
  StoredHeartbeats log;
  log.dates_by_agent["b"] = {"2024-01-02"};
  log.dates_by_agent["a"] = {"2024-01-01"};
  log.dates_by_agent["ab"] = {};
  const std::string bytes = SerializeStoredHeartbeats(log);
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size());
  ASSERT_TRUE(fbs::VerifyStoredHeartbeatsBuffer(verifier));
  const fbs::StoredHeartbeats* root = fbs::GetStoredHeartbeats(bytes.data());
  ASSERT_NE(root->last_date(), nullptr);  // Written even when empty.
  EXPECT_EQ(root->last_date()->str(), "");
  ASSERT_EQ(root->agents()->size(), 3u);
  EXPECT_EQ(root->agents()->Get(0)->user_agent()->str(), "a");
  EXPECT_EQ(root->agents()->Get(1)->user_agent()->str(), "ab");
  EXPECT_EQ(root->agents()->Get(2)->user_agent()->str(), "b");
  ASSERT_NE(root->agents()->Get(1)->dates(), nullptr);
  EXPECT_EQ(root->agents()->Get(1)->dates()->size(), 0u);

  // An empty log still carries an empty vector of agents.
  const std::string empty = SerializeStoredHeartbeats(StoredHeartbeats());
  const fbs::StoredHeartbeats* empty_root =
      fbs::GetStoredHeartbeats(empty.data());
  ASSERT_NE(empty_root->agents(), nullptr);
  EXPECT_EQ(empty_root->agents()->size(), 0u);
}

TEST_F(HeartbeatStorageTest, SameAgentTwiceMergesInFileOrder) {
  flatbuffers::FlatBufferBuilder builder;
  auto group = [&](const char* agent, std::vector<std::string> dates) {
    const auto user_agent = builder.CreateString(agent);
    const auto date_vector = builder.CreateVectorOfStrings(dates);
    return fbs::CreateAgentDates(builder, user_agent, date_vector);
  };
  std::vector<flatbuffers::Offset<fbs::AgentDates>> agents = {
      group("x", {"2024-01-01", "2024-01-02"}),
      group("w", {"2024-01-03"}),
      group("x", {"2024-01-04"}),
  };
  builder.Finish(fbs::CreateStoredHeartbeats(builder,
                                             builder.CreateString("2024-01-04"),
                                             builder.CreateVector(agents)));
  auto storage = MakeStorage();
  Put(PathOf(*storage),
      std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                  builder.GetSize()));
  StoredHeartbeats got;
  ASSERT_TRUE(storage->Read(&got));
  StoredHeartbeats want;
  want.last_date = "2024-01-04";
  want.dates_by_agent["x"] = {"2024-01-01", "2024-01-02", "2024-01-04"};
  want.dates_by_agent["w"] = {"2024-01-03"};
  EXPECT_EQ(got, want);
}

TEST_F(HeartbeatStorageTest, MissingFieldsReadAsEmpty) {
  flatbuffers::FlatBufferBuilder builder;
  fbs::AgentDatesBuilder agent(builder);  // Neither user agent nor dates.
  const std::vector<flatbuffers::Offset<fbs::AgentDates>> agents = {
      agent.Finish()};
  const auto agent_vector = builder.CreateVector(agents);
  fbs::StoredHeartbeatsBuilder root(builder);  // No last_date.
  root.add_agents(agent_vector);
  builder.Finish(root.Finish());
  StoredHeartbeats got;
  ASSERT_TRUE(ParseStoredHeartbeats(builder.GetBufferPointer(),
                                    builder.GetSize(), &got));
  StoredHeartbeats want;
  want.dates_by_agent[""] = {};
  EXPECT_EQ(got, want);
}

TEST_F(HeartbeatStorageTest, ReadsUpTo512000BytesAndRefusesMore) {
  auto storage = MakeStorage();
  // A valid log padded to the limit: FlatBuffers ignores bytes after the root.
  std::string bytes = SerializeStoredHeartbeats(SeveralAgents());
  bytes.resize(512000, '\0');
  Put(PathOf(*storage), bytes);
  StoredHeartbeats got;
  ASSERT_TRUE(storage->Read(&got));
  EXPECT_EQ(got, SeveralAgents());
  EXPECT_TRUE(sink_.messages().empty());

  bytes.push_back('\0');
  Put(PathOf(*storage), bytes);
  got.last_date = "untouched";
  EXPECT_FALSE(storage->Read(&got));
  EXPECT_EQ(got.last_date, "untouched");
  EXPECT_EQ(sink_.messages(),
            std::vector<std::string>{"ERROR: '" + PathText(*storage) +
                                     "' is too large to read."});
}

TEST_F(HeartbeatStorageTest, InvalidContentReadsAsAnEmptyLog) {
  const std::string valid = SerializeStoredHeartbeats(SeveralAgents());
  std::mt19937 random(12345);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // A well-formed buffer whose first field is a number where a string belongs.
  flatbuffers::FlatBufferBuilder builder;
  const auto start = builder.StartTable();
  builder.AddElement<uint32_t>(fbs::StoredHeartbeats::VT_LAST_DATE, 0x7fffffff,
                               0);
  builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)));
  const std::string wrong_type(
      reinterpret_cast<const char*>(builder.GetBufferPointer()),
      builder.GetSize());
  // A vector of agents that claims more elements than the file holds.
  std::string huge_vector = valid;
  const fbs::StoredHeartbeats* root =
      fbs::GetStoredHeartbeats(huge_vector.data());
  const size_t length_at =
      reinterpret_cast<const char*>(root->agents()) - huge_vector.data();
  huge_vector[length_at + 3] = '\x7f';

  static const struct {
    const char* name;
    size_t keep;  // Leading bytes of a valid log.
  } kPrefixes[] = {{"empty", 0}, {"four bytes", 4}, {"half", 100}};
  auto storage = MakeStorage();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"random bytes", noise},
      {"wrong type", wrong_type},
      {"vector longer than the file", huge_vector},
      {"last 16 bytes missing", valid.substr(0, valid.size() - 16)},
  };
  for (const auto& prefix : kPrefixes) {
    cases.emplace_back(prefix.name, valid.substr(0, prefix.keep));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Put(PathOf(*storage), c.second);
    StoredHeartbeats got = SeveralAgents();
    ASSERT_TRUE(storage->Read(&got));
    EXPECT_EQ(got, StoredHeartbeats());
  }
  EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(HeartbeatStorageTest, VanishedFileFailsToRead) {
  auto storage = MakeStorage();
  fs::remove(PathOf(*storage));
  StoredHeartbeats got = SeveralAgents();
  EXPECT_FALSE(storage->Read(&got));
  EXPECT_EQ(got, SeveralAgents());
  EXPECT_EQ(sink_.messages(),
            std::vector<std::string>{"ERROR: Unable to open '" +
                                     PathText(*storage) + "' for reading."});
  EXPECT_FALSE(fs::exists(PathOf(*storage)));  // Read does not recreate it.
}

TEST(HeartbeatFileNameTest, RemovesTheFifteenCharacters) {
  static const struct {
    std::string id;
    std::string want;
  } kCases[] = {
      {".__FIRAPP_DEFAULT", "heartbeats-__FIRAPP_DEFAULT"},
      {"com.example.app.__FIRAPP_DEFAULT",
       "heartbeats-comexampleapp__FIRAPP_DEFAULT"},
      {"..", "heartbeats-"},
      {"", "heartbeats-"},
      {"a/b\\c?d%e*f:g|h\"i<j>k.l,m;n=o", "heartbeats-abcdefghijklmno"},
      {"keep-_ !#$&'()+@[]^`{}~", "heartbeats-keep-_ !#$&'()+@[]^`{}~"},
      {"caf\xc3\xa9.\xe2\x82\xac", "heartbeats-caf\xc3\xa9\xe2\x82\xac"},
      {"bad\xff\xfe.utf8\xc0", "heartbeats-bad\xff\xfeutf8\xc0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(HeartbeatFileName(c.id), c.want);
  }
}

TEST_F(HeartbeatStorageTest, NoIdentifierReachesOutsideTheHeartbeatDirectory) {
  const std::string unique = UniqueName("x");
  const std::string kIds[] = {
      "../../" + unique,
      "..\\..\\" + unique,
      "/" + unique,
      "C:\\" + unique,
      // Overlong and otherwise malformed encodings of '/' and '.'.
      "\xc0\xaf\xc0\xae\xc0\xae\xc0\xaf" + unique,
      "\xe0\x80\xaf" + unique + "\xed\xa0\x80",
      "\xc0\xae\xc0\xae",
      "\xff\xfe\xfd" + unique + "\xc3",
  };
  for (const std::string& id : kIds) {
    SCOPED_TRACE(id);
    auto storage = MakeStorage(id);
    const fs::path path = PathOf(*storage);
    EXPECT_EQ(path.parent_path(), Directory());
    EXPECT_TRUE(fs::is_regular_file(path));
    ASSERT_TRUE(storage->Write(SeveralAgents()));
    StoredHeartbeats got;
    ASSERT_TRUE(storage->Read(&got));
    EXPECT_EQ(got, SeveralAgents());
  }
  // Everything made is inside the heartbeat directory.
  for (const auto& entry : fs::directory_iterator(Utf8Path(data_.base()))) {
    EXPECT_EQ(entry.path().filename().u8string().find(unique),
              std::string::npos);
  }
  EXPECT_TRUE(sink_.messages().empty());
}

}  // namespace
}  // namespace heartbeat
}  // namespace firebase
