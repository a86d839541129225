#include "firebase/heartbeat/heartbeat_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firebase/app/app.h"
#include "firebase/app/app_registry.h"
#include "firebase/app/library_registry.h"
#include "firebase/heartbeat/testing/capturing_logger.h"
#include "firebase/platform/file_access.h"
#include "firebase/platform/testing/scoped_app_data.h"

namespace firebase {
namespace heartbeat {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScopedAppData;
using testing::UniqueName;
using testing::Utf8Path;

constexpr auto kPatience = std::chrono::seconds(10);

// Reads the way the storage does, sharing the file with a concurrent replace (a
// plain stream would block the worker's rename on Windows while it is open).
std::string Contents(const fs::path& path) {
  std::string bytes;
  ReadWholeFile(Utf8ToNative(path.u8string()), size_t{1} << 30, &bytes);
  return bytes;
}

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Day 1 is 2024-01-01; later days count on through the calendar.
std::string Day(int n) { return FormatDate((19722 + n) * int64_t{86400}); }

// A date provider the test sets; read on the worker thread. It can hold the
// next read, so that a heartbeat stays running while the test acts.
class FakeDateProvider : public DateProvider {
 public:
  void Set(std::string date) {
    std::lock_guard<std::mutex> lock(mutex_);
    date_ = std::move(date);
  }
  std::string GetDate() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string date = date_;  // The date when the read started.
    ++reads_;
    if (hold_next_read_) {
      hold_next_read_ = false;
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
    }
    return date;
  }

  // The next GetDate waits until Release.
  void HoldNextRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_next_read_ = true;
  }
  // Waits until a read is held.
  void WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  int reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string date_;
  mutable int reads_ = 0;
  mutable bool hold_next_read_ = false;
  mutable bool holding_ = false;
};

// The user agent after registering a library, so that it is never empty: a
// heartbeat filed under the wrong agent cannot match it by accident.
std::string RegisteredUserAgent() {
  RegisterLibrary("velko-heartbeat-controller-test", "1.0");
  return GetUserAgent();
}

class HeartbeatControllerTest : public ::testing::Test {
 protected:
  HeartbeatControllerTest()
      : app_logger_(&sink_, kLogLevelVerbose),
        id_(UniqueName("com.example.")) {}
  ~HeartbeatControllerTest() override {
    std::error_code ignored;
    fs::remove(file_, ignored);
  }

  // A controller as a new run of the program would make it.
  std::unique_ptr<HeartbeatController> NewRun() {
    auto controller =
        std::make_unique<HeartbeatController>(id_, app_logger_, date_);
    file_ = Utf8Path(data_.base() + "/firebase-heartbeat/" +
                     HeartbeatFileName(id_));
    return controller;
  }

  // Logs a heartbeat on `date` and waits until the worker has run it.
  void Beat(HeartbeatController& controller, const std::string& date) {
    date_.Set(date);
    const scheduler::RequestHandle handle = controller.QueueHeartbeat();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!handle.IsTriggered() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handle.IsTriggered());
  }

  StoredHeartbeats Stored() const {
    const std::string bytes = Contents(file_);
    StoredHeartbeats log;
    EXPECT_TRUE(ParseStoredHeartbeats(bytes.data(), bytes.size(), &log));
    return log;
  }
  void Store(const StoredHeartbeats& log, const std::string& padding = "") {
    Put(file_, SerializeStoredHeartbeats(log) + padding);
  }

  ScopedAppData data_;
  CapturingLogger sink_;
  Logger app_logger_;
  FakeDateProvider date_;
  const std::string id_;
  fs::path file_;
  const std::string agent_ = RegisteredUserAgent();
};

StoredHeartbeats Log(const std::string& last_date,
                     std::map<std::string, std::vector<std::string>> dates) {
  StoredHeartbeats log;
  log.last_date = last_date;
  log.dates_by_agent = std::move(dates);
  return log;
}

TEST_F(HeartbeatControllerTest, FirstRunRecordsTodayUnderTheUserAgent) {
  ASSERT_NE(agent_, "");
  auto controller = NewRun();
  ASSERT_TRUE(fs::exists(file_));  // Made on this thread, before any heartbeat.
  EXPECT_EQ(Contents(file_), "");
  Beat(*controller, Day(1));
  EXPECT_EQ(Stored(), Log(Day(1), {{agent_, {Day(1)}}}));
  EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(HeartbeatControllerTest, SameDayWritesNothing) {
  NewRun();
  // Trailing bytes that a rewrite would drop; readers ignore them.
  Store(Log(Day(3), {{agent_, {Day(1), Day(3)}}}), "PADDING");
  const std::string before = Contents(file_);
  auto controller = NewRun();
  Beat(*controller, Day(3));
  EXPECT_EQ(Contents(file_), before);

  // The controller now knows today is recorded and does not even read the file.
  fs::remove(file_);
  Beat(*controller, Day(3));
  EXPECT_TRUE(sink_.messages().empty());
}

TEST_F(HeartbeatControllerTest, NextDayAppendsAndKeepsTheThirtyNewest) {
  auto controller = NewRun();
  Beat(*controller, Day(1));
  Beat(*controller, Day(2));
  EXPECT_EQ(Stored(), Log(Day(2), {{agent_, {Day(1), Day(2)}}}));

  std::vector<std::string> thirty;
  for (int day = 1; day <= 30; ++day) thirty.push_back(Day(day));
  Store(Log(Day(30), {{agent_, thirty}, {"other", {Day(1)}}}));
  controller = NewRun();
  Beat(*controller, Day(31));
  std::vector<std::string> want(thirty.begin() + 1, thirty.end());
  want.push_back(Day(31));
  EXPECT_EQ(Stored(), Log(Day(31), {{agent_, want}, {"other", {Day(1)}}}));

  // A list that somehow grew longer loses one date per heartbeat, not all
  // extras.
  std::vector<std::string> thirty_two;
  for (int day = 1; day <= 32; ++day) thirty_two.push_back(Day(day));
  Store(Log(Day(32), {{agent_, thirty_two}}));
  controller = NewRun();
  Beat(*controller, Day(33));
  EXPECT_EQ(Stored().dates_by_agent[agent_].size(), 32u);
  EXPECT_EQ(Stored().dates_by_agent[agent_].front(), Day(2));
}

TEST_F(HeartbeatControllerTest, NewUserAgentGetsItsOwnListOnTheNextDay) {
  auto controller = NewRun();
  Beat(*controller, Day(1));
  const std::string old_agent = GetUserAgent();
  RegisterLibrary("velko-heartbeat-test", UniqueName("v").c_str());
  const std::string new_agent = GetUserAgent();
  ASSERT_NE(new_agent, old_agent);
  Beat(*controller, Day(1));  // Once per day, not once per user agent.
  EXPECT_EQ(Stored(), Log(Day(1), {{old_agent, {Day(1)}}}));
  Beat(*controller, Day(2));
  EXPECT_EQ(Stored(),
            Log(Day(2), {{old_agent, {Day(1)}}, {new_agent, {Day(2)}}}));
}

TEST_F(HeartbeatControllerTest,
       ClockSetBackWritesNothingUntilThePastDayIsPassed) {
  NewRun();
  Store(Log(Day(5), {{agent_, {Day(5)}}}), "PADDING");
  const std::string before = Contents(file_);
  auto controller = NewRun();
  Beat(*controller, Day(4));
  Beat(*controller, Day(5));
  EXPECT_EQ(Contents(file_), before);
  Beat(*controller, Day(6));
  EXPECT_EQ(Stored(), Log(Day(6), {{agent_, {Day(5), Day(6)}}}));
}

TEST_F(HeartbeatControllerTest, FileOverTheLimitIsNeverRewritten) {
  NewRun();
  const std::string big(512000 + 1, 'x');  // One byte over the limit.
  Put(file_, big);
  auto controller = NewRun();
  Beat(*controller, Day(1));
  Beat(*controller, Day(2));
  EXPECT_EQ(Contents(file_), big);
  const std::string message = "ERROR: '" +
                              NativeToUtf8(Utf8ToNative(file_.u8string())) +
                              "' is too large to read.";
  EXPECT_EQ(sink_.messages(), (std::vector<std::string>{message, message}));
}

TEST_F(HeartbeatControllerTest, DamagedFileIsReplacedByTodayAlone) {
  NewRun();
  Put(file_, "not a heartbeat log at all");
  auto controller = NewRun();
  Beat(*controller, Day(7));
  EXPECT_EQ(Stored(), Log(Day(7), {{agent_, {Day(7)}}}));
}

TEST_F(HeartbeatControllerTest, UnreadableClockRecordsNothing) {
  auto controller = NewRun();
  Beat(*controller, "");
  EXPECT_EQ(Contents(file_), "");
  Beat(*controller, Day(1));
  EXPECT_EQ(Stored(), Log(Day(1), {{agent_, {Day(1)}}}));
}

TEST_F(HeartbeatControllerTest, DestroyingTheControllerDropsQueuedWork) {
  auto controller = NewRun();
  date_.Set(Day(1));
  date_.HoldNextRead();
  controller->LogHeartbeat();
  date_.WaitUntilHolding();  // The first heartbeat is running.
  date_.Set(Day(2));
  controller->LogHeartbeat();  // Queued behind it: would record day 2.
  // The running heartbeat goes on once the destructor is waiting for it. No
  // hook shows that moment; a pause far longer than the few steps before the
  // destructor stops the worker stands in for it.
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    date_.Release();
  });
  controller.reset();  // Lets the running heartbeat finish, drops the other.
  releaser.join();
  EXPECT_EQ(Stored(), Log(Day(1), {{agent_, {Day(1)}}}));
  EXPECT_EQ(date_.reads(), 1);
}

// The hand-over in App::Create: the heartbeat file is prepared on the creating
// thread, the heartbeat itself runs on the worker and Create does not wait for
// it.
TEST(AppHeartbeatTest, CreateQueuesTheFirstHeartbeatWithoutWaiting) {
  ScopedAppData data;
  const DateProviderImpl clock;
  static const struct {
    const char* package_name;
    const char* file_prefix;
  } kCases[] = {
      {"", "heartbeats-"},  // Apps from the Dart side: "." + name.
      {"com.example.app", "heartbeats-comexampleapp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.package_name);
    AppOptions options;
    options.set_package_name(c.package_name);
    options.set_app_id("1:123:android:abc");
    options.set_api_key("key");
    options.set_project_id("velko-test");
    const std::string name = UniqueName("app_");
    const fs::path file =
        Utf8Path(data.base() + "/firebase-heartbeat/" + c.file_prefix + name);
    {
      // The heartbeat work starts by reading the user agent under the registry
      // mutex. Holding it (it is recursive, so Create may take it too) keeps
      // the work from finishing: if Create waited for it, this would never
      // return.
      MutexLock hold(RegistryMutex());
      ASSERT_NE(App::Create(options, name), nullptr);
      ASSERT_TRUE(fs::exists(file));
      EXPECT_EQ(Contents(file), "");
    }
    // Watch the size rather than reading: on Windows the worker's rename over
    // the file fails while a reader has it open, and a reader polling every
    // few milliseconds could outlast the writer's retries. The file is
    // replaced whole, so once it has any bytes it has all of them.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    const auto written = [&file] {
      std::error_code error;
      const auto size = fs::file_size(file, error);
      return !error && size > 0;
    };
    while (!written() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string bytes = Contents(file);
    StoredHeartbeats log;
    ASSERT_TRUE(ParseStoredHeartbeats(bytes.data(), bytes.size(), &log));
    const std::string today = clock.GetDate();
    EXPECT_EQ(log, Log(today, {{GetUserAgent(), {today}}}));
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace
}  // namespace heartbeat
}  // namespace firebase
