/*
 * Checks the text format of channel scripts from the outside: text goes into ParseChannelScript,
 * or a single line into ParseScriptLine, and the fields of the resulting steps are compared. A
 * malformed line does not stop the parsing but yields a kError step in its place, which
 * FormatScriptError turns into the printed message. Tests that index the steps first assert their
 * number, because ASSERT_EQ ends the test on a mismatch and so keeps the indexing inside the
 * vector. The last test reads a real script from disk.
 */
#include "channel_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velko_engine {
namespace {

using Kind = ScriptStep::Kind;

// The script has eleven lines, of which the first four (byte order mark with comment, empty,
// blank, indented comment) yield no step, so seven steps remain. Both line ends, LF and CR LF, are
// mixed on purpose.
TEST(ChannelScriptTest, ParsesEveryStepKind) {
  const std::vector<ScriptStep> steps = ParseChannelScript(
      "\xEF\xBB\xBF# demo\r\n"
      "\n"
      "   \t\n"
      "  # indented comment\n"
      "send a.b.c 0c02Ff\r\n"
      "send empty\n"
      "send split 0C 02 07 4142\n"
      "sleep 250\n"
      "window\n"
      "\targs\n"
      "close");  // no line end after the last line
  ASSERT_EQ(steps.size(), 7u);

  EXPECT_EQ(steps[0].kind, Kind::kSend);
  EXPECT_EQ(steps[0].line, 5);
  EXPECT_EQ(steps[0].channel, "a.b.c");
  // The digits 0c02Ff may mix letter cases and make three bytes. The carriage return before the
  // line feed must not end up in the last word, where it would be a bad digit.
  EXPECT_EQ(steps[0].message, (std::vector<uint8_t>{0x0C, 0x02, 0xFF}));

  EXPECT_EQ(steps[1].kind, Kind::kSend);
  EXPECT_EQ(steps[1].channel, "empty");
  // A channel alone is a complete step that sends zero bytes; only a missing channel is an error.
  EXPECT_TRUE(steps[1].message.empty());

  // Blanks between digits merely group them: 0C 02 07 4142 joins into ten digits and therefore
  // five bytes.
  EXPECT_EQ(steps[2].message,
            (std::vector<uint8_t>{0x0C, 0x02, 0x07, 0x41, 0x42}));

  EXPECT_EQ(steps[3].kind, Kind::kSleep);
  EXPECT_EQ(steps[3].milliseconds, 250u);
  EXPECT_EQ(steps[4].kind, Kind::kWindow);
  EXPECT_EQ(steps[5].kind, Kind::kArgs);
  EXPECT_EQ(steps[6].kind, Kind::kClose);
  EXPECT_EQ(steps[6].line, 11);
}

TEST(ChannelScriptTest, ParsesTheWindowStepsReportsAndLive) {
  const std::vector<ScriptStep> steps = ParseChannelScript(
      "resize 800 600\n"
      "dpi 120\n"
      "fontchange\n"
      "activate\n"
      "minimize\n"
      "restore\n"
      "view\n"
      "focus\n"
      "fonts\n"
      "quit\n"
      "live\n"
      "resize 1 32767\n"
      "dpi 032767\n"
      "echo sync-1._Z\n");
  // Listed in the order of the script's lines, since the loop below pairs both by index.
  const std::vector<Kind> kinds = {
      Kind::kResize,   Kind::kDpi,     Kind::kFontChange, Kind::kActivate,
      Kind::kMinimize, Kind::kRestore, Kind::kView,       Kind::kFocus,
      Kind::kFonts,    Kind::kQuit,    Kind::kLive,       Kind::kResize,
      Kind::kDpi,      Kind::kEcho};
  ASSERT_EQ(steps.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].kind, kinds[i]) << FormatScriptError(steps[i]);
    EXPECT_EQ(steps[i].line, static_cast<int>(i) + 1);
  }
  EXPECT_EQ(steps[0].width, 800);
  EXPECT_EQ(steps[0].height, 600);
  EXPECT_EQ(steps[1].dpi, 120);
  // 1 and 32767 are the outermost sizes accepted. The table of malformed lines holds their
  // neighbours 0 and 32768.
  EXPECT_EQ(steps[11].width, 1);
  EXPECT_EQ(steps[11].height, 32767);
  // Written as 032767 in the script: a leading zero neither switches to octal nor makes the number
  // too large.
  EXPECT_EQ(steps[12].dpi, 32767);
  // The word mixes letters, a digit, a dash, a dot and an underscore, which echo must let through
  // unchanged.
  EXPECT_EQ(steps[13].text, "sync-1._Z");
}

TEST(ChannelScriptTest, ParsesEveryCrashKind) {
  // Each kind's word is spelled out once, in its line; the word a kind is
  // journaled with parses back to the same kind.
  const struct {
    const char* line;
    CrashKind kind;
  } kCases[] = {
      {"crash access", CrashKind::kAccess},
      {"crash worker", CrashKind::kWorker},
      {"crash stack", CrashKind::kStack},
      {"crash divide", CrashKind::kDivide},
      {"crash\tabort ", CrashKind::kAbort},
      {"crash terminate", CrashKind::kTerminate},
      {"crash heaplock", CrashKind::kHeapLock},
      {"crash loaderlock", CrashKind::kLoaderLock},
      {"crash atexit", CrashKind::kAtExit},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    ScriptStep step;
    ASSERT_TRUE(ParseScriptLine(4, c.line, &step));
    // Asserted before the crash field is read, because that field says nothing about a step of
    // another kind.
    ASSERT_EQ(step.kind, Kind::kCrash) << FormatScriptError(step);
    EXPECT_EQ(step.crash, c.kind);
    EXPECT_EQ(step.line, 4);
    ScriptStep again;
    // Feeds the word from CrashKindWord back into the parser, so a kind whose written and parsed
    // words differ fails here.
    ASSERT_TRUE(ParseScriptLine(
        5, "crash " + std::string(CrashKindWord(c.kind)), &again));
    EXPECT_EQ(again.crash, c.kind) << CrashKindWord(c.kind);
  }
  EXPECT_EQ(StepWord(Kind::kCrash), "crash");
}

// The result tells whether the line held a step, not whether the step is valid: blank and comment
// lines give false, while the malformed "focus now" gives true and a kError step. The line number
// is the caller's and is passed through unchanged, as a single line cannot know its position.
TEST(ChannelScriptTest, OneLineAtATimeAsLiveInputArrives) {
  ScriptStep step;
  EXPECT_FALSE(ParseScriptLine(1, "", &step));
  EXPECT_FALSE(ParseScriptLine(1, " \t\r", &step));
  EXPECT_FALSE(ParseScriptLine(1, "  # note", &step));
  ASSERT_TRUE(ParseScriptLine(7, "resize 640 480\r", &step));
  EXPECT_EQ(step.kind, Kind::kResize);
  EXPECT_EQ(step.line, 7);
  EXPECT_EQ(step.height, 480);
  // Reuses the step that held the resize, so the parser must overwrite the kind and line left from
  // the previous call.
  ASSERT_TRUE(ParseScriptLine(8, "focus now", &step));
  EXPECT_EQ(FormatScriptError(step),
            "dart: error 8 focus: unexpected argument \"now\"");
}

TEST(ChannelScriptTest, MalformedLinesBecomeErrorsInPlace) {
  static const struct {
    const char* line;
    const char* error;
  } kCases[] = {
      {"sned x 00", "dart: error 2 unknown step \"sned\""},
      {"send", "dart: error 2 send: missing channel"},
      {"send ch 0", "dart: error 2 send: odd number of hexadecimal digits"},
      {"send ch 0 0 0", "dart: error 2 send: odd number of hexadecimal digits"},
      {"send ch 0g", "dart: error 2 send: bad hexadecimal \"0g\""},
      {"send ch 0x01", "dart: error 2 send: bad hexadecimal \"0x01\""},
      {"sleep", "dart: error 2 sleep: expected one number of milliseconds"},
      {"sleep 1 2", "dart: error 2 sleep: expected one number of milliseconds"},
      {"sleep -5", "dart: error 2 sleep: bad number \"-5\""},
      {"freeze", "dart: error 2 freeze: expected one number of milliseconds"},
      {"freeze 2x", "dart: error 2 freeze: bad number \"2x\""},
      {"freeze 2147483648",
       "dart: error 2 freeze: number too large \"2147483648\""},
      {"sleep 2147483648",
       "dart: error 2 sleep: number too large \"2147483648\""},
      {"sleep 99999999999999999999999",
       "dart: error 2 sleep: number too large \"99999999999999999999999\""},
      {"window 1", "dart: error 2 window: unexpected argument \"1\""},
      {"close now", "dart: error 2 close: unexpected argument \"now\""},
      {"SEND ch", "dart: error 2 unknown step \"SEND\""},
      {"resize", "dart: error 2 resize: expected a width and a height"},
      {"resize 800", "dart: error 2 resize: expected a width and a height"},
      {"resize 1 2 3", "dart: error 2 resize: expected a width and a height"},
      {"resize 0 600", "dart: error 2 resize: bad number \"0\" (1 to 32767)"},
      {"resize 800 -600",
       "dart: error 2 resize: bad number \"-600\" (1 to 32767)"},
      {"resize 32768 600",
       "dart: error 2 resize: bad number \"32768\" (1 to 32767)"},
      {"resize 99999999999999999999 1",
       "dart: error 2 resize: bad number \"99999999999999999999\" (1 to "
       "32767)"},
      {"dpi", "dart: error 2 dpi: expected one DPI"},
      {"dpi 96 96", "dart: error 2 dpi: expected one DPI"},
      {"dpi 1.5", "dart: error 2 dpi: bad number \"1.5\" (1 to 32767)"},
      {"dpi 0x60", "dart: error 2 dpi: bad number \"0x60\" (1 to 32767)"},
      {"fontchange all",
       "dart: error 2 fontchange: unexpected argument \"all\""},
      {"activate 1", "dart: error 2 activate: unexpected argument \"1\""},
      {"minimize x", "dart: error 2 minimize: unexpected argument \"x\""},
      {"restore x", "dart: error 2 restore: unexpected argument \"x\""},
      {"view x", "dart: error 2 view: unexpected argument \"x\""},
      {"fonts x", "dart: error 2 fonts: unexpected argument \"x\""},
      {"quit 0", "dart: error 2 quit: unexpected argument \"0\""},
      {"live stdin", "dart: error 2 live: unexpected argument \"stdin\""},
      {"Resize 1 1", "dart: error 2 unknown step \"Resize\""},
      {"echo", "dart: error 2 echo: expected one word"},
      {"echo a b", "dart: error 2 echo: expected one word"},
      {"echo a/b", "dart: error 2 echo: bad character in \"a/b\""},
      {"echo \xC3\xA9", "dart: error 2 echo: bad character in \"??\""},
      {"echo 12345678901234567890123456789012345678901",
       "dart: error 2 echo: word longer than 40 characters"},
      {"\x01\xFF", "dart: error 2 unknown step \"??\""},
      {"crash", "dart: error 2 crash: expected one kind"},
      {"crash access now", "dart: error 2 crash: expected one kind"},
      {"crash Access",
       "dart: error 2 crash: unknown kind \"Access\" (access, worker, stack, "
       "divide, abort, terminate, heaplock, loaderlock)"},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "dart: error 2 unknown step "
       "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::vector<ScriptStep> steps =
        ParseChannelScript(std::string("window\n") + c.line + "\nargs\n");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].kind, Kind::kWindow);
    EXPECT_EQ(steps[1].kind, Kind::kError);
    EXPECT_EQ(FormatScriptError(steps[1]), c.error);
    EXPECT_EQ(steps[2].kind, Kind::kArgs);
    EXPECT_EQ(steps[2].line, 3);
  }
}

TEST(ChannelScriptTest, LimitsAreAccepted) {
  const std::vector<ScriptStep> steps =
      ParseChannelScript("sleep 2147483647\nsleep 0\nsleep 007\nfreeze 6000\n");
  ASSERT_EQ(steps.size(), 4u);
  // 2147483647 is 2^31 - 1, the largest number taken; one more is refused in the table above.
  EXPECT_EQ(steps[0].milliseconds, 2147483647u);
  EXPECT_EQ(steps[1].milliseconds, 0u);
  // 007 is read as decimal 7, and zero is a valid time to sleep.
  EXPECT_EQ(steps[2].milliseconds, 7u);
  EXPECT_EQ(steps[3].kind, Kind::kFreeze);
  EXPECT_EQ(steps[3].milliseconds, 6000u);
}

TEST(ChannelScriptTest, EmptyAndCommentOnlyScriptsHaveNoSteps) {
  EXPECT_TRUE(ParseChannelScript("").empty());
  EXPECT_TRUE(ParseChannelScript("\xEF\xBB\xBF").empty());
  EXPECT_TRUE(ParseChannelScript("# a\r\n\r\n#b").empty());
}

TEST(ChannelScriptTest, NulBytesDoNotEndTheScript) {
  // The length is given because a string built from the literal alone would end at the NUL. It is
  // 10 characters, the NUL, a line feed, 6 characters and a line feed: 10 + 1 + 1 + 6 + 1 = 19.
  const std::string text("send ch 00\0\nwindow\n", 19);
  const std::vector<ScriptStep> steps = ParseChannelScript(text);
  ASSERT_EQ(steps.size(), 2u);
  // The NUL is neither a blank nor a hexadecimal digit, so it spoils the send on its own line, and
  // the window step after it must still be found.
  EXPECT_EQ(steps[0].kind, Kind::kError);
  EXPECT_EQ(steps[1].kind, Kind::kWindow);
  EXPECT_EQ(steps[1].line, 2);
}

TEST(ChannelScriptTest, HexEncodeIsUpperCaseWithoutSeparators) {
  const uint8_t bytes[] = {0x00, 0x0A, 0xBC, 0xFF};
  EXPECT_EQ(HexEncode(bytes, sizeof(bytes)), "000ABCFF");
  // A null pointer is allowed when the size is zero.
  EXPECT_EQ(HexEncode(nullptr, 0), "");
}

// The shipped demo app must be a script without a single malformed step.
TEST(ChannelScriptTest, DemoAppParsesCleanly) {
  // Opened in binary mode so that the parser sees the file's own line ends and bytes, without the
  // translation of text mode.
  std::ifstream file(VELKO_DEMO_APP, std::ios::binary);
  ASSERT_TRUE(file.good()) << VELKO_DEMO_APP;
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<ScriptStep> steps = ParseChannelScript(text.str());
  ASSERT_EQ(steps.size(), 3u);
  const std::string prefix =
      "dev.flutter.pigeon.firebase_core_platform_interface."
      "FirebaseCoreHostApi.";
  EXPECT_EQ(steps[0].channel, prefix + "initializeCore");
  EXPECT_EQ(steps[1].channel, prefix + "initializeApp");
  EXPECT_EQ(steps[2].channel, prefix + "initializeCore");
  for (const ScriptStep& step : steps) {
    EXPECT_EQ(step.kind, Kind::kSend) << FormatScriptError(step);
  }
  // A list of two: the name, then the options (type 0x81, a list of 14).
  const std::vector<uint8_t>& app = steps[1].message;
  // Guards the reads below, the highest of which is index 22. The name fills bytes 4 to 19, which
  // is 16 characters, so the options start at byte 20 with their type, followed by the list's type
  // and its length.
  ASSERT_GT(app.size(), 22u);
  EXPECT_EQ(std::string(app.begin() + 4, app.begin() + 20), "__FIRAPP_DEFAULT");
  EXPECT_EQ(app[20], 0x81);
  EXPECT_EQ(app[21], 0x0C);
  EXPECT_EQ(app[22], 14);
}

}  // namespace
}  // namespace velko_engine
