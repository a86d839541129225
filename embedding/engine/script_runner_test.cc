/*
 * Plays scripts against a ScriptRunner whose host records what it is asked to do, so the outcome
 * can be compared as plain text without a window or real time passing. A test sets the host's
 * answers and states, calls Start, and then moves things on by hand: it drains the posted tasks,
 * fires a recorded timer, or calls a reply callback the host kept. Script output and host actions
 * go into the same `lines` list, which therefore also proves their order relative to each other.
 * The runner gets a raw pointer to the host, so the host is declared first and outlives it.
 */
#include "script_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velko_engine {
namespace {

using ::testing::ElementsAre;

// A host whose message loop the test turns by hand. Channels answer as
// configured: at once (inside Send), later (kept until the test answers), or
// never (the handle is released).
class FakeHost : public ScriptRunner::Host {
 public:
  // kEcho has to stay first: a channel without a configured answer gets a value-initialized entry
  // from `answers[channel]`, and zero is kEcho. That is why `ch.echo` and `fast` echo in tests
  // that never set them up.
  enum class Answer { kEcho, kEmpty, kLater, kNoReply, kTwice };

  void SendFromDart(const std::string& channel,
                    const std::vector<uint8_t>& message,
                    std::function<void(ScriptRunner::Reply)> on_done) override {
    // Noted before answering, because on_done may be called inside this function and `sent` must
    // already show the message by then.
    sent.push_back(channel);
    switch (answers[channel]) {
      case Answer::kEcho:
        on_done(message);
        break;
      case Answer::kEmpty:
        on_done(std::vector<uint8_t>());
        break;
      case Answer::kLater:
        // The callback stays in `later` after a test has called it, so the same message can be
        // answered a second time.
        later.push_back(std::move(on_done));
        break;
      case Answer::kNoReply:
        // No reply is nullopt, which differs from the empty vector of kEmpty: the runner prints
        // `noreply ch.none` for one and `reply ch.empty ` for the other.
        on_done(std::nullopt);
        break;
      case Answer::kTwice:
        on_done(std::vector<uint8_t>{1});
        on_done(std::vector<uint8_t>{2});
        break;
    }
  }
  void PostTask(std::function<void()> task) override {
    tasks.push_back(std::move(task));
  }
  void StartTimer(uint32_t milliseconds, std::function<void()> task) override {
    // Nothing fires by itself, and RunTasks does not look here. A test checks the delay and calls
    // the task when the time is meant to be up.
    timers.emplace_back(milliseconds, std::move(task));
  }
  ScriptRunner::WindowState MainWindowState() override { return window; }
  void CloseMainWindow() override { lines.push_back("<close>"); }
  void QuitMessageLoop() override { lines.push_back("<quit>"); }
  // Writes the step as `<word>`, with the values only for the kinds that carry them, such as
  // `<resize 800x600>` or `<dpi 120>`.
  void ActOnMainWindow(const ScriptStep& step) override {
    std::string act = "<" + std::string(StepWord(step.kind));
    if (step.kind == ScriptStep::Kind::kResize) {
      act +=
          " " + std::to_string(step.width) + "x" + std::to_string(step.height);
    }
    if (step.kind == ScriptStep::Kind::kDpi) {
      act += " " + std::to_string(step.dpi);
    }
    lines.push_back(act + ">");
  }
  ScriptRunner::ViewState MainViewState() override { return view; }
  ScriptRunner::Focus FocusOwner() override { return focus; }
  int FontReloads() override { return font_reloads; }
  void StartLiveInput() override { lines.push_back("<live>"); }
  // Waiting lines go out before the end is reported, even if live_ended is already set. With no
  // line and no end, the result keeps the status it was constructed with, which tells the runner
  // to wait for the next LiveInputReady.
  ScriptRunner::LiveLine ReadLiveLine() override {
    ScriptRunner::LiveLine line;
    if (!live.empty()) {
      line.status = ScriptRunner::LiveLine::Status::kLine;
      line.text = std::move(live.front().first);
      line.too_long = live.front().second;
      live.pop_front();
    } else if (live_ended) {
      line.status = ScriptRunner::LiveLine::Status::kEnded;
    }
    return line;
  }
  void Crash(CrashKind kind) override {
    lines.push_back("<crash " + std::string(CrashKindWord(kind)) + ">");
  }
  void Freeze(uint32_t milliseconds) override {
    lines.push_back("<freeze " + std::to_string(milliseconds) + ">");
  }
  void PrintLine(const std::string& line) override { lines.push_back(line); }
  void ShowEntry(size_t index, const std::string& text) override {
    // A later text for the same index replaces the earlier one, so a test sees the last state of
    // each entry.
    entries[index] = text;
  }

  // Runs posted tasks until none is left.
  void RunTasks() {
    while (!tasks.empty()) {
      // The task leaves the queue before it runs, so the queue holds just the work still to come.
      // Tasks it posts join the back and are run by this same loop.
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }

  std::map<std::string, Answer> answers;
  std::vector<std::string> sent;
  std::vector<std::function<void(ScriptRunner::Reply)>> later;
  std::deque<std::function<void()>> tasks;
  std::vector<std::pair<uint32_t, std::function<void()>>> timers;
  ScriptRunner::WindowState window;
  ScriptRunner::ViewState view;
  ScriptRunner::Focus focus = ScriptRunner::Focus::kNone;
  int font_reloads = 0;
  std::vector<std::string> lines;
  std::map<size_t, std::string> entries;
  // Live input not taken yet (text, too long), and whether it ended.
  std::deque<std::pair<std::string, bool>> live;
  bool live_ended = false;
};

// Live lines arrive at the host; the runner hears of them.
void AddLive(FakeHost* host, ScriptRunner* runner,
             std::vector<std::string> lines, bool too_long = false) {
  // The whole batch is queued before the single LiveInputReady call, so the runner finds all the
  // lines at once. `too_long` applies to each line of the batch.
  for (std::string& line : lines) host->live.emplace_back(line, too_long);
  runner->LiveInputReady();
}

void EndLive(FakeHost* host, ScriptRunner* runner) {
  // The flag must be set before the runner is told, since the runner may read from the host inside
  // that call.
  host->live_ended = true;
  runner->LiveInputReady();
}

TEST(ScriptRunnerTest, PlaysEveryStepInOrder) {
  FakeHost host;
  host.answers["ch.empty"] = FakeHost::Answer::kEmpty;
  host.answers["ch.none"] = FakeHost::Answer::kNoReply;
  host.answers["ch.text"] = FakeHost::Answer::kEcho;
  host.window = {12, 12, 1600, 900, true};
  ScriptRunner runner(ParseChannelScript("send ch.echo 0C02ab\n"
                                         "send ch.empty\n"
                                         "send ch.none 00\n"
                                         "send ch.text 070361626300\n"
                                         "bogus\n"
                                         "window\n"
                                         "args\n"),
                      {"word", "", "\xD0\x96"}, &host);
  runner.Start();
  host.RunTasks();
  // Arguments are printed as a count and then one line each with the index and the bytes in hex.
  // The empty argument leaves nothing after its index, and the two UTF-8 bytes D0 96 show as
  // `D096`.
  EXPECT_THAT(
      host.lines,
      ElementsAre("dart: reply ch.echo 0C02AB", "dart: reply ch.empty ",
                  "dart: noreply ch.none", "dart: reply ch.text 070361626300",
                  "dart: error 5 unknown step \"bogus\"",
                  "dart: window 12 12 1600 900 1", "dart: args 3",
                  "dart: arg 0 776F7264", "dart: arg 1 ", "dart: arg 2 D096",
                  "dart: done"));
  // Entries are keyed by the step's position from 0, whereas error lines count script lines from
  // 1. The channel is shown without its `ch.` part, and the six bytes 07 03 61 62 63 00 contain
  // the readable run `abc`.
  EXPECT_EQ(host.entries[0], "echo: sent 3 bytes \xE2\x86\x92 reply 3 bytes");
  EXPECT_EQ(host.entries[2], "none: sent 1 byte \xE2\x86\x92 no reply");
  EXPECT_EQ(host.entries[3],
            "text: sent 6 bytes \xE2\x86\x92 reply 6 bytes \"abc\"");
  EXPECT_EQ(host.entries.rbegin()->second, "done");
}

TEST(ScriptRunnerTest, NextStepWaitsForTheReplyAndRunsFromTheLoop) {
  FakeHost host;
  host.answers["slow"] = FakeHost::Answer::kLater;
  ScriptRunner runner(ParseChannelScript("send slow 01\nsend fast 02\n"), {},
                      &host);
  runner.Start();
  host.RunTasks();
  // The loop has been drained, yet `fast` has not been sent: the outstanding reply holds the
  // script back, not a lack of loop turns.
  EXPECT_THAT(host.sent, ElementsAre("slow"));
  ASSERT_EQ(host.later.size(), 1u);

  host.later[0](std::vector<uint8_t>{0xFE});
  // The reply is printed at once, but the next step is not run inside the
  // replying handler's call.
  EXPECT_THAT(host.lines, ElementsAre("dart: reply slow FE"));
  EXPECT_THAT(host.sent, ElementsAre("slow"));

  host.RunTasks();
  EXPECT_THAT(host.sent, ElementsAre("slow", "fast"));
  EXPECT_THAT(host.lines, ElementsAre("dart: reply slow FE",
                                      "dart: reply fast 02", "dart: done"));

  // A late second answer for the first message changes nothing.
  host.later[0](std::vector<uint8_t>{0x00});
  // Draining the loop after the late answer would expose a step or line that the answer had
  // wrongly queued.
  host.RunTasks();
  EXPECT_EQ(host.lines.size(), 3u);
}

// Both answers arrive inside the send call. The first, 01, is printed and the second is dropped,
// so it is not taken for the reply to `other`, which echoes its own empty message.
TEST(ScriptRunnerTest, SecondReplyToOneMessageIsIgnored) {
  FakeHost host;
  host.answers["twice"] = FakeHost::Answer::kTwice;
  ScriptRunner runner(ParseChannelScript("send twice\nsend other\n"), {},
                      &host);
  runner.Start();
  host.RunTasks();
  EXPECT_THAT(host.lines, ElementsAre("dart: reply twice 01",
                                      "dart: reply other ", "dart: done"));
}

TEST(ScriptRunnerTest, SleepWaitsForItsTimer) {
  FakeHost host;
  ScriptRunner runner(ParseChannelScript("sleep 250\nwindow\n"), {}, &host);
  runner.Start();
  host.RunTasks();
  EXPECT_TRUE(host.lines.empty());
  ASSERT_EQ(host.timers.size(), 1u);
  EXPECT_EQ(host.timers[0].first, 250u);
  // The timer's callback carries on with the script directly: the window line and `done` appear
  // without a RunTasks call. The zeros are the host's default WindowState.
  host.timers[0].second();
  EXPECT_THAT(host.lines, ElementsAre("dart: window 0 0 0 0 0", "dart: done"));
}

TEST(ScriptRunnerTest, StepsAfterCloseRunBeforeTheLoopTurns) {
  FakeHost host;
  ScriptRunner runner(ParseChannelScript("close\nargs\n"), {}, &host);
  runner.Start();
  // Nothing posted ran yet: `done` is out before the close is handled.
  EXPECT_THAT(host.lines, ElementsAre("<close>", "dart: args 0", "dart: done"));
}

TEST(ScriptRunnerTest, StartsOnceAndStopsForGood) {
  FakeHost host;
  host.answers["slow"] = FakeHost::Answer::kLater;
  {
    // The runner lives in this inner block while the host outside keeps its reply callback, so the
    // same callback can be tried after Stop and again after the runner is destroyed.
    ScriptRunner runner(ParseChannelScript("send slow\nsleep 1\nwindow\n"), {},
                        &host);
    runner.Start();
    // The second Start must not play the script again, so `slow` is sent once.
    runner.Start();
    EXPECT_THAT(host.sent, ElementsAre("slow"));
    runner.Stop();
    host.later[0](std::vector<uint8_t>{1});
    host.RunTasks();
    EXPECT_TRUE(host.lines.empty());
  }
  // Callbacks that outlive the runner are harmless.
  host.later[0](std::vector<uint8_t>{1});
  host.RunTasks();
  EXPECT_TRUE(host.lines.empty());
}

TEST(ScriptRunnerTest, WindowStepsActThroughTheHostAndReportsPrintOneLine) {
  FakeHost host;
  // The client area is one pixel higher than the view, 682 against 681, so mixing up the two
  // heights would show in the printed line.
  host.view = {0, 0, 1264, 681, true, 1264, 682};
  host.font_reloads = 2;
  ScriptRunner runner(ParseChannelScript("resize 800 600\ndpi 120\n"
                                         "fontchange\nactivate\nminimize\n"
                                         "restore\nview\nfonts\necho x-1\n"
                                         "quit\n"),
                      {}, &host);
  runner.Start();
  // Steps that wait for nothing run inside Start, so no RunTasks is needed. `quit` does not cut
  // the script short either: `done` still follows it.
  EXPECT_THAT(host.lines,
              ElementsAre("<resize 800x600>", "<dpi 120>", "<fontchange>",
                          "<activate>", "<minimize>", "<restore>",
                          "dart: view 0 0 1264 681 1 1264 682", "dart: fonts 2",
                          "dart: echo x-1", "<quit>", "dart: done"));
  EXPECT_EQ(host.entries[0], "resize 800 600");
  EXPECT_EQ(host.entries[6], "view 0 0 1264 681 1 1264 682");

  const std::pair<ScriptRunner::Focus, const char*> kFocus[] = {
      {ScriptRunner::Focus::kView, "dart: focus view"},
      {ScriptRunner::Focus::kWindow, "dart: focus window"},
      {ScriptRunner::Focus::kOther, "dart: focus other"},
      {ScriptRunner::Focus::kNone, "dart: focus none"},
  };
  // Each focus value gets a new host and runner, because a runner plays its script once and the
  // host's lines would pile up.
  for (const auto& [focus, want] : kFocus) {
    FakeHost focus_host;
    focus_host.focus = focus;
    ScriptRunner focus_runner(ParseChannelScript("focus\n"), {}, &focus_host);
    focus_runner.Start();
    EXPECT_THAT(focus_host.lines, ElementsAre(want, "dart: done"));
  }
}

TEST(ScriptRunnerTest, CrashAndFreezeStepsGoToTheHost) {
  FakeHost host;
  ScriptRunner runner(
      ParseChannelScript("crash worker\nfreeze 6000\ncrash abort\n"), {},
      &host);
  runner.Start();
  // The fake's Crash and Freeze merely record and return, so the script reaches the steps behind
  // them and ends with `done`.
  EXPECT_THAT(host.lines, ElementsAre("<crash worker>", "<freeze 6000>",
                                      "<crash abort>", "dart: done"));
  EXPECT_EQ(host.entries[0], "crash worker");
  EXPECT_EQ(host.entries[1], "freeze 6000");
}

TEST(ScriptRunnerTest, LiveLinesRunInOrderAndTheStepsAfterLiveRunAtTheEnd) {
  FakeHost host;
  host.answers["slow"] = FakeHost::Answer::kLater;
  ScriptRunner runner(ParseChannelScript("fonts\nlive\nargs\n"), {}, &host);
  runner.Start();
  host.RunTasks();
  // `live` starts the input and holds back `args` and `done` until that input has ended.
  EXPECT_THAT(host.lines, ElementsAre("dart: fonts 0", "<live>"));

  host.lines.clear();
  AddLive(&host, &runner, {"focus", "send slow 01"});  // live lines 1 and 2
  // Lines that arrive while a step waits stay with the host until it is done.
  AddLive(&host, &runner, {"bogus", "  # comment", "live"});
  AddLive(&host, &runner, {""}, /*too_long=*/true);
  AddLive(&host, &runner, {"sleep 5", "view"});
  EXPECT_THAT(host.lines, ElementsAre("dart: focus none"));
  // The six lines left are `bogus`, the comment, `live`, the overlong one, `sleep 5` and `view`;
  // `send slow 01` is waiting for its reply.
  EXPECT_EQ(host.live.size(), 6u);
  host.later[0](std::vector<uint8_t>{0xAB});
  host.RunTasks();
  EXPECT_THAT(host.lines,
              ElementsAre("dart: focus none", "dart: reply slow AB",
                          "dart: error 3 unknown step \"bogus\"",
                          "dart: error 5 live: standard input was read already",
                          "dart: error 6 line longer than 1048576 bytes"));
  ASSERT_EQ(host.timers.size(), 1u);
  EXPECT_EQ(host.live.size(), 1u);  // `view`

  // The end of the input waits for the sleep too; then the steps after
  // `live` run, and `done` comes last.
  host.lines.clear();
  EndLive(&host, &runner);
  EXPECT_TRUE(host.lines.empty());
  // Firing the sleep releases the queued `view` first. Then the end of the input is read, which
  // lets `args` and `done` through.
  host.timers[0].second();
  EXPECT_THAT(host.lines, ElementsAre("dart: view 0 0 0 0 0 0 0",
                                      "dart: args 0", "dart: done"));
  AddLive(&host, &runner, {"fonts"});  // after the end: not read
  EXPECT_EQ(host.lines.size(), 3u);
}

TEST(ScriptRunnerTest, LiveCloseClosesWhileInputStaysOpen) {
  FakeHost host;
  ScriptRunner runner(ParseChannelScript("live\n"), {}, &host);
  runner.Start();
  // The trailing carriage return, as left by Windows line ends, must not make the step unknown.
  // `done` is missing from the lines because the input has not ended.
  AddLive(&host, &runner, {"close\r"});
  EXPECT_THAT(host.lines, ElementsAre("<live>", "<close>"));
  runner.Stop();
  // After Stop neither new lines nor the end of the input have an effect, so the output stays as
  // it was.
  AddLive(&host, &runner, {"fonts"});
  EndLive(&host, &runner);
  EXPECT_THAT(host.lines, ElementsAre("<live>", "<close>"));
}

// However long the live input, the runner takes a line only to run it, and
// lets the message loop turn after kStepsPerTurn steps in a row: the backlog
// stays with the host, whose reader bounds it.
TEST(ScriptRunnerTest, LiveLinesAreTakenOnlyAsTheyRun) {
  FakeHost host;
  host.answers["slow"] = FakeHost::Answer::kLater;
  host.answers["fast"] = FakeHost::Answer::kEcho;
  ScriptRunner runner(ParseChannelScript("live\n"), {}, &host);
  runner.Start();
  constexpr size_t kLines = 10000;
  std::vector<std::string> lines(kLines, "echo e");
  lines[0] = "send slow";
  AddLive(&host, &runner, lines);
  EXPECT_EQ(host.live.size(), kLines - 1);  // only the send is out

  host.later[0](std::vector<uint8_t>());
  // Just the front task is run, in place, and removed afterwards. Tasks it posts go to the back,
  // and push_back on a deque leaves references to existing elements valid, so the running task is
  // not disturbed.
  host.tasks.front()();  // one turn of the loop
  host.tasks.pop_front();
  EXPECT_EQ(host.live.size(), kLines - 1 - ScriptRunner::kStepsPerTurn);
  ASSERT_EQ(host.tasks.size(), 1u);  // the loop turns before the next ones

  host.RunTasks();
  EXPECT_TRUE(host.live.empty());
  // The 10000 lines are one send and 9999 echoes, so with `<live>` and the reply the total is
  // 10001. No `done` is counted because the input is still open.
  EXPECT_EQ(host.lines.size(), 1 + 1 + (kLines - 1));  // <live>, reply, echoes
  // Messages keep their order through turns of the loop.
  AddLive(&host, &runner, {"send fast 02", "echo last"});
  host.RunTasks();
  EXPECT_THAT(std::vector<std::string>(host.lines.end() - 2, host.lines.end()),
              ElementsAre("dart: reply fast 02", "dart: echo last"));
}

TEST(ScriptRunnerTest, EmptyScriptIsDoneAtOnce) {
  FakeHost host;
  ScriptRunner runner({}, {}, &host);
  runner.Start();
  // With no steps to play, `done` comes out inside Start, without a turn of the loop.
  EXPECT_THAT(host.lines, ElementsAre("dart: done"));
}

TEST(ScriptRunnerTest, DescribeBytesShowsSizeAndTextRuns) {
  // The rows cover the singular `1 byte`, a two-letter run that is too short to show (`xy`), a
  // long run cut off with `...`, and a fifth run (`eee`) left out after four.
  static const struct {
    std::vector<uint8_t> bytes;
    const char* want;
  } kCases[] = {
      {{}, "0 bytes"},
      {{0x07}, "1 byte"},
      {{0x0C, 0x01, 0x07, 0x03, 'a', 'b', 'c', 0x07, 0x02, 'x', 'y'},
       "11 bytes \"abc\""},
      {std::vector<uint8_t>(40, 'z'),
       "40 bytes \"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz...\""},
      {{'a', 'a', 'a', 0, 'b', 'b', 'b', 0, 'c', 'c', 'c', 0, 'd', 'd', 'd', 0,
        'e', 'e', 'e'},
       "19 bytes \"aaa\" \"bbb\" \"ccc\" \"ddd\""},
  };
  for (const auto& c : kCases) {
    // Names the failing row by its expected text.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DescribeBytes(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace velko_engine
