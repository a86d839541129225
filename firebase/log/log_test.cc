/*
 * Checks the process-wide log from the level filter to the final text, along with the Logger
 * objects layered on top of it. Output is observed in three places: standard output through a
 * StdoutCapture, debugger output through an observer that fills a vector in the running fixture,
 * and custom sink calls through a vector passed as the callback data. The level, the sink and the
 * observer are global state, so the tests depend on the fixture for a known start and cannot share
 * a process in parallel.
 */
#include "firebase/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firebase/log/logger.h"
#include "firebase/log/testing/stdout_capture.h"
#include "firebase/platform/debug_output.h"
#include "firebase/platform/mutex.h"

namespace firebase {
namespace {

// Points at the running fixture's vector, because the observer is a plain function and receives no
// data pointer of its own.
std::vector<std::string>* g_debugger_lines = nullptr;

void RecordDebuggerLine(const char* text) {
  if (g_debugger_lines != nullptr) g_debugger_lines->push_back(text);
}

struct SinkCall {
  LogLevel level;
  std::string message;
  void* data;
};

// `data` must point to a std::vector<SinkCall>. The text is copied into a string because `message`
// lies in the log's static buffer, which the next message overwrites.
void RecordingSink(LogLevel level, const char* message, void* data) {
  static_cast<std::vector<SinkCall>*>(data)->push_back({level, message, data});
}

// Resets the process-wide log state around each test and records the
// debugger output.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogSetLevel(kLogLevelInfo);
    LogSetCallback(nullptr, nullptr);
    g_debugger_lines = &debugger_lines_;
    SetDebugOutputObserverForTesting(RecordDebuggerLine);
  }
  void TearDown() override {
    // The observer goes first, so no debugger line arrives once the fixture's vector is gone.
    SetDebugOutputObserverForTesting(nullptr);
    g_debugger_lines = nullptr;
    LogSetLevel(kLogLevelInfo);
    LogSetCallback(nullptr, nullptr);
  }

  std::vector<std::string> debugger_lines_;
};

TEST_F(LogTest, DefaultSinkWritesPrefixedLinesFilteredByLevel) {
  static const struct {
    const char* name;
    LogLevel filter;
    LogLevel level;
    const char* want;  // Expected line without its end; null: no output.
  } kCases[] = {
      {"debug filtered at the initial level", kLogLevelInfo, kLogLevelDebug,
       nullptr},
      {"info", kLogLevelInfo, kLogLevelInfo, "INFO: message 42"},
      {"warning", kLogLevelInfo, kLogLevelWarning, "WARNING: message 42"},
      {"error", kLogLevelInfo, kLogLevelError, "ERROR: message 42"},
      {"verbose when enabled", kLogLevelVerbose, kLogLevelVerbose,
       "VERBOSE: message 42"},
      {"debug when enabled", kLogLevelVerbose, kLogLevelDebug,
       "DEBUG: message 42"},
      {"warning below an error filter", kLogLevelError, kLogLevelWarning,
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so lines of the previous case would otherwise count for this
    // one.
    debugger_lines_.clear();
    LogSetLevel(c.filter);
    StdoutCapture capture;
    LogMessage(c.level, "message %d", 42);
    const std::string out = capture.Finish();
    if (c.want == nullptr) {
      EXPECT_EQ(out, "");
      EXPECT_THAT(debugger_lines_, ::testing::IsEmpty());
    } else {
      EXPECT_EQ(out, std::string(c.want) + "\n");
      EXPECT_THAT(debugger_lines_, ::testing::ElementsAre(c.want));
    }
  }
}

TEST_F(LogTest, NamedFunctionsUseTheirLevels) {
  StdoutCapture capture;
  LogDebug("d");
  LogInfo("i");
  LogWarning("w");
  LogError("e");
  EXPECT_EQ(capture.Finish(), "INFO: i\nWARNING: w\nERROR: e\n");
}

// The message is cut before the sink adds the prefix, so the 510 characters exclude it: 9 for
// "WARNING: " plus 510 gives 519, well under the debugger buffer's own limit.
TEST_F(LogTest, LongMessageIsCutTo510CharactersOnBothOutputs) {
  const std::string message(600, 'x');
  StdoutCapture capture;
  LogWarning("%s", message.c_str());
  const std::string want = "WARNING: " + message.substr(0, 510);
  EXPECT_EQ(capture.Finish(), want + "\n");
  EXPECT_THAT(debugger_lines_, ::testing::ElementsAre(want));
}

// The 7 characters of "ERROR: " leave vsnprintf a count of 1024 - 1 - 7 = 1016, which is 1015
// characters and the NUL; 7 + 1015 = 1022. Standard output bypasses that buffer and gets all 1100.
TEST_F(LogTest, DebuggerLineIsCutTo1022CharactersWithPrefix) {
  // Only the platform writer sees messages beyond 510 characters.
  const std::string message(1100, 'y');
  StdoutCapture capture;
  struct Writer {
    static void Write(const char* format, ...) {
      va_list args;
      va_start(args, format);
      LogMessagePlatform(kLogLevelError, format, args);
      va_end(args);
    }
  };
  Writer::Write("%s", message.c_str());
  EXPECT_EQ(capture.Finish(), "ERROR: " + message + "\n");
  ASSERT_EQ(debugger_lines_.size(), 1u);
  EXPECT_EQ(debugger_lines_[0].size(), 1022u);
  EXPECT_EQ(debugger_lines_[0], "ERROR: " + message.substr(0, 1022 - 7));
}

TEST_F(LogTest, MessageIsNotFormattedTwice) {
  StdoutCapture capture;
  // The specifiers arrive as an argument. Were the finished message used as a format again, %s and
  // %n would read arguments that do not exist.
  LogInfo("%s", "100%d %s %n");
  EXPECT_EQ(capture.Finish(), "INFO: 100%d %s %n\n");
}

TEST_F(LogTest, CustomSinkReceivesFilteredMessagesAndNullRestoresDefault) {
  std::vector<SinkCall> calls;
  LogSetCallback(RecordingSink, &calls);
  StdoutCapture capture;
  LogDebug("hidden");
  LogError("shown %s", "here");
  // The abort belongs to DefaultLogCallback, so with another sink installed this call returns.
  LogAssert("no abort with a custom sink");
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_THAT(debugger_lines_, ::testing::IsEmpty());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].level, kLogLevelError);
  EXPECT_EQ(calls[0].message, "shown here");
  EXPECT_EQ(calls[0].data, &calls);
  EXPECT_EQ(calls[1].level, kLogLevelAssert);
  EXPECT_EQ(calls[1].message, "no abort with a custom sink");

  // The data pointer is stored even with a null sink, but the default sink ignores it, so `calls`
  // must not grow.
  LogSetCallback(nullptr, &calls);
  StdoutCapture again;
  LogError("back to default");
  EXPECT_EQ(again.Finish(), "ERROR: back to default\n");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(LogTest, AssertWithDefaultSinkWritesBothOutputsThenAborts) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Standard output goes to standard error in the dying child, where the death
  // test can match it; the debugger line is echoed there as well.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        SetDebugOutputObserverForTesting([](const char* text) {
          // The markers show where the debugger line starts and ends, so the pattern also proves
          // that it carries no newline.
          std::fprintf(stderr, "[debugger]%s[end]\n", text);
          std::fflush(stderr);
        });
        LogAssert("broken %s", "invariant");
      },
      // Kept to what both regex dialects of the death test understand.
      "ASSERT: broken invariant\\s*\\[debugger\\]ASSERT: broken "
      "invariant\\[end\\]");
}

TEST_F(LogTest, FailedMutexWaitIsReportedAsTheWaitAssertion) {
  std::vector<SinkCall> calls;
  LogSetCallback(RecordingSink,
                 &calls);  // The report does not end the process.
  internal::ReportFailedMutexWait();
  internal::ReportFailedMutexWait();  // Reporting again still works.
  ASSERT_EQ(calls.size(), 2u);
  for (const SinkCall& call : calls) {
    EXPECT_EQ(call.level, kLogLevelAssert);
    EXPECT_EQ(call.message, "ret == ((((DWORD )0x00000000L) ) + 0 )");
  }
}

TEST_F(LogTest, AppLoggerFiltersByItsOwnLevelAndTheSystemLevel) {
  std::vector<SinkCall> calls;
  LogSetCallback(RecordingSink, &calls);
  Logger logger(&GetSystemLogger(), kLogLevelVerbose);

  // Passes the logger's own verbose level, then stops at the system level, which SetUp left at
  // info.
  logger.LogDebug("below the system level");
  logger.LogWarning("passes both %d", 1);
  // Raises only this logger's level; the system level stays at info, so the next warning is
  // dropped by the logger itself.
  logger.SetLogLevel(kLogLevelError);
  EXPECT_EQ(logger.GetLogLevel(), kLogLevelError);
  logger.LogWarning("below the logger's own level");
  logger.LogError("passes both %d", 2);
  logger.LogMessage(kLogLevelAssert, "assert %d", 3);

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].message, "passes both 1");
  EXPECT_EQ(calls[0].level, kLogLevelWarning);
  EXPECT_EQ(calls[1].message, "passes both 2");
  EXPECT_EQ(calls[2].level, kLogLevelAssert);
}

TEST_F(LogTest, SystemLoggerIsTheGlobalLevel) {
  std::vector<SinkCall> calls;
  LogSetCallback(RecordingSink, &calls);
  SystemLogger& system = GetSystemLogger();
  EXPECT_EQ(&system, &GetSystemLogger());
  system.SetLogLevel(kLogLevelDebug);
  EXPECT_EQ(LogGetLevel(), kLogLevelDebug);
  EXPECT_EQ(system.GetLogLevel(), kLogLevelDebug);

  Logger logger(&system, kLogLevelVerbose);
  logger.LogDebug("now %s", "visible");
  // Changes the global level behind the existing logger, which must obey it at the next message.
  LogSetLevel(kLogLevelInfo);
  logger.LogDebug("hidden again");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, "now visible");
  EXPECT_EQ(calls[0].level, kLogLevelDebug);
}

}  // namespace
}  // namespace firebase
