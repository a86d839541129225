// LiveInput against a pipe standing in for standard input: lines as they
// arrive in pieces, the last line without a line end, an over-long line, the
// end of input, and a reader that outlives its LiveInput.
#include "live_input.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "script_runner.h"

namespace velko_engine {
namespace {

struct Received {
  std::vector<std::pair<std::string, bool>> lines;  // text, too long
  int ends = 0;
};

class LiveInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreatePipe(&read_end_, &write_end_, nullptr, 0));
    saved_input_ = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read_end_);
  }
  void TearDown() override {
    SetStdHandle(STD_INPUT_HANDLE, saved_input_);
    CloseWriteEnd();
    // The reader has its end of input now and leaves the read end alone.
    Pump([] { return false; }, 100);
    CloseHandle(read_end_);
  }

  // Takes every line as soon as it is there, as the engine does.
  std::unique_ptr<LiveInput> Start(Received* received) {
    std::unique_ptr<LiveInput> input =
        LiveInput::Start([this, received] { TakeAll(received); });
    input_ = input.get();
    return input;
  }

  void TakeAll(Received* received) {
    using Status = ScriptRunner::LiveLine::Status;
    for (;;) {
      ScriptRunner::LiveLine line = input_->Take();
      if (line.status == Status::kWaiting) return;
      if (line.status == Status::kEnded) {
        ++received->ends;
        return;
      }
      received->lines.emplace_back(std::move(line.text), line.too_long);
    }
  }

  void Write(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(write_end_, bytes.data(),
                          static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }

  // Replaces the pipe with a message-mode one, where a zero-length write is a
  // message of its own that the reader gets as a read of no bytes even when
  // it is not waiting in a read at that moment.
  void UseMessagePipe() {
    CloseWriteEnd();
    CloseHandle(read_end_);
    const std::wstring name = L"\\\\.\\pipe\\velko-live-input-" +
                              std::to_wstring(GetCurrentProcessId());
    read_end_ =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                         1, 0, 4096, 0, nullptr);
    ASSERT_NE(read_end_, INVALID_HANDLE_VALUE);
    write_end_ = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(write_end_, INVALID_HANDLE_VALUE);
    SetStdHandle(STD_INPUT_HANDLE, read_end_);
  }

  void CloseWriteEnd() {
    if (write_end_ != nullptr) CloseHandle(write_end_);
    write_end_ = nullptr;
  }

  // Turns the message loop until `done` or `milliseconds` passed.
  static bool Pump(const std::function<bool()>& done,
                   uint64_t milliseconds = 10000) {
    const uint64_t deadline = GetTickCount64() + milliseconds;
    while (!done()) {
      if (GetTickCount64() > deadline) return false;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
      }
      Sleep(2);
    }
    return true;
  }

  void FillsTheBacklogToItsBoundAndDrains(size_t line_length, size_t bound);

  HANDLE read_end_ = nullptr;
  HANDLE write_end_ = nullptr;
  HANDLE saved_input_ = nullptr;
  LiveInput* input_ = nullptr;
};

TEST_F(LiveInputTest, LinesArriveInPiecesAndTheLastNeedsNoLineEnd) {
  Received received;
  std::unique_ptr<LiveInput> input = Start(&received);
  ASSERT_NE(input, nullptr);

  Write("resize 1 2\r\nfo");
  ASSERT_TRUE(Pump([&] { return received.lines.size() == 1; }));
  Write("nts\n\nlast");
  ASSERT_TRUE(Pump([&] { return received.lines.size() == 3; }));
  EXPECT_EQ(received.ends, 0);
  CloseWriteEnd();
  ASSERT_TRUE(Pump([&] { return received.ends == 1; }));

  const std::vector<std::pair<std::string, bool>> want = {
      {"resize 1 2\r", false}, {"fonts", false}, {"", false}, {"last", false}};
  EXPECT_EQ(received.lines, want);
  Pump([] { return false; }, 50);
  EXPECT_EQ(received.ends, 1);
}

// A zero-length write makes the reader's ReadFile return no bytes; only the
// writer closing its end ends the input.
TEST_F(LiveInputTest, ZeroLengthWriteIsNotTheEnd) {
  UseMessagePipe();
  Received received;
  std::unique_ptr<LiveInput> input = Start(&received);
  ASSERT_NE(input, nullptr);
  Write("first\n");
  ASSERT_TRUE(Pump([&] { return received.lines.size() == 1; }));
  Write("");
  Write("second\n");
  ASSERT_TRUE(
      Pump([&] { return received.lines.size() == 2 || received.ends > 0; }));
  ASSERT_EQ(received.ends, 0) << "the zero-length write ended the input";
  CloseWriteEnd();
  ASSERT_TRUE(Pump([&] { return received.ends == 1; }));
  const std::vector<std::pair<std::string, bool>> want = {{"first", false},
                                                          {"second", false}};
  EXPECT_EQ(received.lines, want);
}

// Redirected from a file, the end of the file is the end of the input.
TEST_F(LiveInputTest, EndOfAFileEndsTheInput) {
  wchar_t folder[MAX_PATH];
  wchar_t name[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
  ASSERT_NE(GetTempFileNameW(folder, L"vli", 0, name), 0u);
  {
    const HANDLE file =
        CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "a\nb", 3, &written, nullptr);
    CloseHandle(file);
  }
  const HANDLE file =
      CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_INPUT_HANDLE, file);
  Received received;
  std::unique_ptr<LiveInput> input = Start(&received);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(Pump([&] { return received.ends == 1; }));
  const std::vector<std::pair<std::string, bool>> want = {{"a", false},
                                                          {"b", false}};
  EXPECT_EQ(received.lines, want);
  input.reset();
  CloseHandle(file);
}

TEST_F(LiveInputTest, OverLongLineComesCutAndMarked) {
  Received received;
  std::unique_ptr<LiveInput> input = Start(&received);
  ASSERT_NE(input, nullptr);
  // More than the pipe and the backlog hold: written on a thread of its own
  // while this one takes the lines.
  std::thread writer([this] {
    Write(std::string(ScriptRunner::kMaxLiveLine + 10, 'x') + "\nok\n" +
          std::string(ScriptRunner::kMaxLiveLine + 1, 'y'));
    CloseWriteEnd();
  });
  const bool ended = Pump([&] { return received.ends == 1; });
  writer.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(received.lines.size(), 3u);
  EXPECT_EQ(received.lines[0].first,
            std::string(ScriptRunner::kMaxLiveLine, 'x'));
  EXPECT_TRUE(received.lines[0].second);
  EXPECT_EQ(received.lines[1], std::make_pair(std::string("ok"), false));
  EXPECT_TRUE(received.lines[2].second);  // cut at the end of input too
}

TEST_F(LiveInputTest, NoStandardInputEndsAtOnce) {
  SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);
  Received received;
  std::unique_ptr<LiveInput> input = Start(&received);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(Pump([&] { return received.ends == 1; }));
  EXPECT_TRUE(received.lines.empty());
}

TEST_F(LiveInputTest, NothingArrivesOnceTheLiveInputIsGone) {
  Received received;
  std::unique_ptr<LiveInput> input = Start(&received);
  ASSERT_NE(input, nullptr);
  Write("first\n");
  ASSERT_TRUE(Pump([&] { return received.lines.size() == 1; }));
  input.reset();  // the reader still waits in its read
  Write("second\n");
  CloseWriteEnd();
  Pump([] { return false; }, 200);
  EXPECT_EQ(received.lines.size(), 1u);
  EXPECT_EQ(received.ends, 0);
}

TEST_F(LiveInputTest, AHandlerMayEndTheInput) {
  std::unique_ptr<LiveInput> input;
  int lines = 0;
  input = LiveInput::Start([&] {
    ASSERT_NE(input, nullptr) << "woken after it was destroyed";
    lines += input->Take().status == ScriptRunner::LiveLine::Status::kLine;
    input.reset();
  });
  ASSERT_NE(input, nullptr);
  Write("a\nb\nc\n");
  CloseWriteEnd();
  ASSERT_TRUE(Pump([&] { return lines > 0; }));
  Pump([] { return false; }, 100);
  EXPECT_EQ(lines, 1);
}

// A writer far ahead of the steps fills the backlog up to its bound (in lines
// or in bytes, whichever comes first) and then waits; taking lines lets the
// reader go on, and every line comes, in order.
void LiveInputTest::FillsTheBacklogToItsBoundAndDrains(size_t line_length,
                                                       size_t bound) {
  const size_t lines = 3 * bound;
  std::string text;
  auto line_text = [line_length](size_t i) {
    std::string line = std::to_string(i);
    line.resize(std::max(line.size(), line_length), 'x');
    return line;
  };
  for (size_t i = 0; i < lines; ++i) text += line_text(i) + "\n";
  bool woken = false;
  std::unique_ptr<LiveInput> input = LiveInput::Start([&] { woken = true; });
  ASSERT_NE(input, nullptr);
  // The writer waits in its write once the reader stops reading.
  std::thread writer([&] {
    Write(text);
    CloseWriteEnd();
  });
  const bool was_woken = Pump([&] { return woken; });
  Pump([] { return false; }, 300);  // the reader fills what it may, and waits
  EXPECT_EQ(input->Backlog(), bound);

  size_t next = 0;
  ASSERT_TRUE(Pump([&] {
    for (;;) {
      ScriptRunner::LiveLine line = input->Take();
      if (line.status != ScriptRunner::LiveLine::Status::kLine) {
        return line.status == ScriptRunner::LiveLine::Status::kEnded;
      }
      EXPECT_EQ(line.text, line_text(next++));
      EXPECT_LE(input->Backlog(), bound);
    }
  }));
  writer.join();
  EXPECT_TRUE(was_woken);
  EXPECT_EQ(next, lines);
}

TEST_F(LiveInputTest, BacklogStopsAtItsBoundInLines) {
  FillsTheBacklogToItsBoundAndDrains(0, LiveInput::kMaxQueuedLines);
}

// 64 KiB lines: 16 of them are the byte bound, far below the line bound.
TEST_F(LiveInputTest, BacklogStopsAtItsBoundInBytes) {
  constexpr size_t kLineLength = 64 * 1024;
  FillsTheBacklogToItsBoundAndDrains(kLineLength,
                                     LiveInput::kMaxQueuedBytes / kLineLength);
}

}  // namespace
}  // namespace velko_engine
