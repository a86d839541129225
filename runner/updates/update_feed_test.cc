// The update feed: a feed signed by openssl split and read field by field,
// and a table of damaged feeds each refused for its own reason.

#include "runner/updates/update_feed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/updates/feed_time.h"
#include "runner/updates/sha256.h"

namespace {

using namespace std::string_literals;

// A feed signed with the throwaway test key of feed_signature_test.cc.
const char kSignedFeed[] =
    "velko-update-feed 1\n"
    "version 1.7.0+2060\n"
    "msi VELKO-1.7.0+2060-x64.msi\n"
    "size 48234496\n"
    "sha256 2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n"
    "released 2026-12-18T00:00:00Z\n"
    "expires 2027-01-17T00:00:00Z\n"
    "minimum-version 1.5.0+2000\n"
    "rollout 25\n"
    "note VELKO 1.7.0\n"
    "note\n"
    "note - Gr\xc3\xbc\xc3\x9f"
    "e, \xe2\x9c\x93\n"
    "signature "
    "WnYGiT/MkwYhjONs83OZIBda6pK8xJaaCDHI+4pAib1PM2eIjQq5rtubuTzdeJu9cNUhhVNcJU"
    "KfsBeR12hQzw==\n";

// A valid signature line's base64 (any 64 bytes).
const std::string kSignatureLine = "signature " + std::string(86, 'A') + "==\n";

// The signed part of a valid feed, a line a field, for tables of changes.
std::vector<std::string> BaseLines() {
  // Eight lines that parse as they stand, with neither `rollout` nor `note`, so an unchanged body
  // also shows the defaults. The format line must stay at index 0: the reordering test keeps
  // lines[0] in front, and the tables cut that line off with substr(20), which is its 19
  // characters and its LF.
  return {"velko-update-feed 1",
          "version 1.7.0+2060",
          "msi VELKO-1.7.0+2060-x64.msi",
          "size 48234496",
          "sha256 " + std::string(64, 'a'),
          "released 2026-12-18T00:00:00Z",
          "expires 2027-01-17T00:00:00Z",
          "minimum-version 1.5.0+2000"};
}

// The base lines with the line of field `name` replaced by `line` (removed
// when `line` is empty), or `line` added when no line has that name.
std::string Body(
    const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  // Changes apply in order, each to the lines the earlier ones left. A second change under the
  // name "note" would therefore replace the first note; the cases that want several notes use
  // made-up names such as "note2", which match no line and so append.
  std::vector<std::string> lines = BaseLines();
  for (const auto& [name, line] : changes) {
    bool found = false;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // The space added to the name makes the whole field name match, and also means that a bare
      // line such as "note" is never found.
      if (it->rfind(name + " ", 0) == 0) {
        found = true;
        if (line.empty()) {
          // erase invalidates `it`, so the loop must not advance it afterwards; the break below
          // leaves before the increment.
          lines.erase(it);
        } else {
          *it = line;
        }
        break;
      }
    }
    // An empty `line` is appended too when the name is not found. The "empty line" case depends on
    // it: {"note", ""} finds no note among the eight base lines and adds an empty ninth, the one
    // its error names.
    if (!found) lines.push_back(line);
  }
  std::string body;
  for (const std::string& line : lines) body += line + "\n";
  return body;
}

// Takes a body as if it were the signed bytes, with no split and no signature, so the tables can
// damage fields without signing each variant again.
std::optional<UpdateFeed> Parse(std::string_view body, std::string* error) {
  return ParseUpdateFeed(body, error);
}

// Follows the reading order of the header except for verification: the signature is split off and
// decoded here, but not checked against a key. The views in `split` point into kSignedFeed, which
// lives as long as the program.
TEST(UpdateFeedTest, SplitsAndReadsASignedFeed) {
  std::string error;
  const std::optional<SignedFeed> split = SplitSignedFeed(kSignedFeed, &error);
  ASSERT_TRUE(split) << error;
  const std::string_view feed = kSignedFeed;
  // No earlier line of this feed contains "signature ", so the first match is where the last line
  // begins. The signed bytes therefore include the LF that ends the last note.
  EXPECT_EQ(split->signed_bytes, feed.substr(0, feed.find("signature ")));
  // The two ends of the array catch a shifted or cut decode. 'W' is 22 and 'n' is 39, so the first
  // byte is 22 << 2 | 39 >> 4 = 0x5a; 'z' is 51 and 'w' is 48, so the last is 51 << 2 | 48 >> 4 =
  // 0xcf.
  EXPECT_EQ(split->signature[0], 0x5a);   // "WnYG"
  EXPECT_EQ(split->signature[63], 0xcf);  // "zw=="

  const std::optional<UpdateFeed> parsed = Parse(split->signed_bytes, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->version.ToString(), "1.7.0+2060");
  EXPECT_EQ(parsed->msi, "VELKO-1.7.0+2060-x64.msi");
  EXPECT_FALSE(parsed->msi_is_url);
  EXPECT_EQ(parsed->msi_size, 48234496u);
  // The digest in the feed is that of the single byte "x", so the expected value is computed
  // instead of being spelled out a second time.
  EXPECT_EQ(parsed->msi_sha256, Sha256("x"));
  EXPECT_EQ(parsed->released, *ParseFeedTime("2026-12-18T00:00:00Z"));
  EXPECT_EQ(parsed->expires, *ParseFeedTime("2027-01-17T00:00:00Z"));
  EXPECT_EQ(parsed->minimum_version.ToString(), "1.5.0+2000");
  EXPECT_EQ(parsed->rollout_percent, 25u);
  // Three note lines give two LFs: the bare `note` becomes the empty line between them, and none
  // follows the last. The literal is broken after \x9f because a hex escape takes in every hex
  // digit that follows, and 'e' is one.
  EXPECT_EQ(parsed->notes,
            "VELKO 1.7.0\n\n- Gr\xc3\xbc\xc3\x9f"
            "e, \xe2\x9c\x93");
}

// Each case changes the base lines and must still parse. In the notes case, "note" and "note "
// both stand for an empty line, so the three lines join to "\tTabbed" and two LFs.
TEST(UpdateFeedTest, ReadsOptionalAndAlternativeFields) {
  static const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
    uint32_t rollout;
    std::string msi;
    bool msi_is_url;
    std::string notes;
  } kCases[] = {
      {"no rollout, no notes", {}, 100, "VELKO-1.7.0+2060-x64.msi", false, ""},
      {"rollout 0",
       {{"rollout", "rollout 0"}},
       0,
       "VELKO-1.7.0+2060-x64.msi",
       false,
       ""},
      {"rollout 100",
       {{"rollout", "rollout 100"}},
       100,
       "VELKO-1.7.0+2060-x64.msi",
       false,
       ""},
      {"https URL",
       {{"msi", "msi https://downloads.example/velko/v.msi?x=1"}},
       100,
       "https://downloads.example/velko/v.msi?x=1",
       true,
       ""},
      {"loopback http URL",
       {{"msi", "msi http://127.0.0.1:8080/v.msi"}},
       100,
       "http://127.0.0.1:8080/v.msi",
       true,
       ""},
      {"notes in the middle, tab, empty lines",
       {{"note", "note \tTabbed"}, {"note2", "note"}, {"note3", "note "}},
       100,
       "VELKO-1.7.0+2060-x64.msi",
       false,
       "\tTabbed\n\n"},
      {"minimum equals the version",
       {{"minimum-version", "minimum-version 1.7.0+2060"}},
       100,
       "VELKO-1.7.0+2060-x64.msi",
       false,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<UpdateFeed> feed = Parse(Body(c.changes), &error);
    // ASSERT, not EXPECT: it leaves the test when parsing failed, before the lines below read
    // through an empty optional.
    ASSERT_TRUE(feed) << error;
    EXPECT_EQ(feed->rollout_percent, c.rollout);
    EXPECT_EQ(feed->msi, c.msi);
    EXPECT_EQ(feed->msi_is_url, c.msi_is_url);
    EXPECT_EQ(feed->notes, c.notes);
  }
  // Fields in another order read the same.
  std::vector<std::string> lines = BaseLines();
  // The format line stays first, since only the fields after it may move.
  std::string reversed = lines[0] + "\n";
  // Runs from lines[7] down to lines[1]. The index is unsigned, so a condition of i >= 0 would
  // never become false.
  for (size_t i = lines.size() - 1; i > 0; --i) reversed += lines[i] + "\n";
  std::string error;
  EXPECT_TRUE(Parse(reversed, &error)) << error;
}

// The table damages the end of a feed. A right signature value has 88 characters: "short" has 86,
// "long" has 90, and "no padding" has 88 but decodes to 66 bytes. The oversized feed ends in a
// well-formed signature line, so its size alone must refuse it.
TEST(UpdateFeedTest, SplitRefusesBadEnds) {
  // Ends in LF, so whatever a case appends starts a line of its own.
  const std::string body = Body();
  static const struct {
    const char* name;
    std::string feed;
    const char* want;
  } kCases[] = {
      {"empty", "", "no signature line"},
      {"no signature", body, "no signature line"},
      {"signature alone", kSignatureLine, "nothing but a signature"},
      {"no LF at the end",
       body + kSignatureLine.substr(0, kSignatureLine.size() - 1),
       "does not end in LF"},
      {"a byte after", body + kSignatureLine + "x", "bytes follow"},
      {"an LF after", body + kSignatureLine + "\n", "bytes follow"},
      {"a line after", body + kSignatureLine + "note x\n", "bytes follow"},
      {"CR LF",
       body + kSignatureLine.substr(0, kSignatureLine.size() - 1) + "\r\n",
       "not 64 bytes in base64"},
      {"short", body + "signature " + std::string(84, 'A') + "==\n",
       "not 64 bytes"},
      {"long", body + "signature " + std::string(88, 'A') + "==\n",
       "not 64 bytes"},
      {"no padding", body + "signature " + std::string(88, 'A') + "\n",
       "not 64 bytes"},
      {"a byte not base64",
       body + "signature " + std::string(85, 'A') + "*==\n", "not 64 bytes"},
      {"URL-safe alphabet",
       body + "signature " + std::string(85, 'A') + "_==\n", "not 64 bytes"},
      // The last character's low 4 bits are padding: 'B' sets one.
      {"not canonical", body + "signature " + std::string(85, 'A') + "B==\n",
       "not 64 bytes"},
      {"two spaces", body + "signature  " + std::string(86, 'A') + "==\n",
       "not 64 bytes"},
      {"oversized",
       "velko-update-feed 1\n" + std::string(kMaxFeedBytes, 'x') + "\n" +
           kSignatureLine,
       "larger than 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(SplitSignedFeed(c.feed, &error));
    // Looks for a fragment of the sentence, so a feed refused for some other reason than the
    // case's own fails here.
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
  // The accepted counterpart of "not canonical": 'Q' is 16, or 010000 in bits, so its low 4 bits
  // are zero and its upper two put a 1 into the last byte. 'B' is 000001 and sets a bit that
  // belongs to no byte.
  std::string error;
  const std::optional<SignedFeed> canonical = SplitSignedFeed(
      body + "signature " + std::string(85, 'A') + "Q==\n", &error);
  ASSERT_TRUE(canonical) << error;
  EXPECT_EQ(canonical->signature[63], 0x01);
}

// Each body has one defect, and the wanted text names it. The NUL case needs the s suffix: without
// it the string would end at the NUL and leave "note a", a valid line. The signature case takes 98
// characters of kSignatureLine, leaving out its LF, because Body adds one.
TEST(UpdateFeedTest, ParseRefusesDamagedFeeds) {
  // The limit counts the field name as well: "note " and 1024 letters make 1029 bytes.
  const std::string long_note = "note " + std::string(kMaxFeedLineBytes, 'x');
  static const struct {
    const char* name;
    std::string body;
    const char* want;
  } kCases[] = {
      {"empty", "", "does not end in LF"},
      {"cut short", Body().substr(0, Body().size() - 1), "does not end in LF"},
      {"another format", "velko-update-feed 2\n" + Body().substr(20),
       "unknown feed format \"2\""},
      {"not a feed", "hello\n", "not a VELKO update feed"},
      {"format with CR", "velko-update-feed 1\r\n" + Body().substr(20),
       "line 1: holds a CR"},
      {"CR LF lines",
       "velko-update-feed 1\n" +
           [] {
             std::string crlf;
             for (size_t i = 1; i < BaseLines().size(); ++i) {
               crlf += BaseLines()[i] + "\r\n";
             }
             return crlf;
           }(),
       "line 2: holds a CR"},
      {"lone CR in a note", Body({{"note", "note a\rb"}}), "holds a CR"},
      {"overlong line", Body({{"note", long_note}}), "longer than 1024 bytes"},
      {"overlong encoding", Body({{"note", "note \xc0\x80"}}), "not UTF-8"},
      {"surrogate", Body({{"note", "note \xed\xa0\x80"}}), "not UTF-8"},
      {"above U+10FFFF", Body({{"note", "note \xf4\x90\x80\x80"}}),
       "not UTF-8"},
      {"lone continuation", Body({{"note", "note \x80"}}), "not UTF-8"},
      {"cut sequence", Body({{"note", "note \xe2\x9c"}}), "not UTF-8"},
      {"NUL", Body({{"note", "note a\0b"s}}), "control characters"},
      {"escape", Body({{"note", "note \x1b[31m"}}), "control characters"},
      {"DEL", Body({{"note", "note \x7f"}}), "control characters"},
      {"empty line", Body({{"note", ""}}) + "\n", "line 9: is empty"},
      {"unknown field", Body({{"channel", "channel beta"}}),
       "unknown field \"channel\""},
      {"signature inside", Body({{"signature", kSignatureLine.substr(0, 98)}}),
       "a signature line before the last line"},
      {"field twice", Body() + "size 48234496\n",
       "field \"size\" appears twice"},
      {"rollout twice", Body({{"rollout", "rollout 5"}}) + "rollout 5\n",
       "field \"rollout\" appears twice"},
      {"no version", Body({{"version", ""}}), "no field \"version\""},
      {"no msi", Body({{"msi", ""}}), "no field \"msi\""},
      {"no size", Body({{"size", ""}}), "no field \"size\""},
      {"no sha256", Body({{"sha256", ""}}), "no field \"sha256\""},
      {"no released", Body({{"released", ""}}), "no field \"released\""},
      {"no expires", Body({{"expires", ""}}), "no field \"expires\""},
      {"no minimum", Body({{"minimum-version", ""}}),
       "no field \"minimum-version\""},
      {"empty value", Body({{"size", "size"}}), "needs a value"},
      {"space in a value", Body({{"size", "size 1 2"}}), "needs a value"},
      {"bad version", Body({{"version", "version 1.7+2060"}}), "not a version"},
      {"bad minimum", Body({{"minimum-version", "minimum-version 1"}}),
       "not a version"},
      {"size 0", Body({{"size", "size 0"}}), "not a number of bytes"},
      {"size with a leading zero", Body({{"size", "size 012"}}),
       "not a number of bytes"},
      {"size over 4 GiB", Body({{"size", "size 4294967297"}}),
       "not a number of bytes"},
      {"size overflowing", Body({{"size", "size 99999999999999999999"}}),
       "not a number of bytes"},
      {"negative size", Body({{"size", "size -5"}}), "not a number of bytes"},
      {"rollout 101", Body({{"rollout", "rollout 101"}}), "not a percentage"},
      {"rollout negative", Body({{"rollout", "rollout -1"}}),
       "not a percentage"},
      {"rollout fraction", Body({{"rollout", "rollout 2.5"}}),
       "not a percentage"},
      {"rollout percent sign", Body({{"rollout", "rollout 25%"}}),
       "not a percentage"},
      {"sha256 upper case",
       Body({{"sha256", "sha256 " + std::string(64, 'A')}}),
       "not 64 lower-case"},
      {"sha256 short", Body({{"sha256", "sha256 " + std::string(63, 'a')}}),
       "not 64 lower-case"},
      {"sha256 long", Body({{"sha256", "sha256 " + std::string(65, 'a')}}),
       "not 64 lower-case"},
      {"bad time", Body({{"released", "released 2026-02-30T00:00:00Z"}}),
       "not a UTC time"},
      {"offset time", Body({{"expires", "expires 2027-01-17T00:00:00+01:00"}}),
       "not a UTC time"},
      {"expires at release",
       Body({{"expires", "expires 2026-12-18T00:00:00Z"}}),
       "expires (2026-12-18T00:00:00Z) before it was released"},
      {"minimum above the version",
       Body({{"minimum-version", "minimum-version 1.7.0+2061"}}),
       "minimum-version 1.7.0+2061 is above the version 1.7.0+2060"},
      {"msi path", Body({{"msi", "msi ../VELKO.msi"}}), "neither an https://"},
      {"msi folder", Body({{"msi", "msi a/b.msi"}}), "neither an https://"},
      {"msi hidden", Body({{"msi", "msi .x.msi"}}), "neither an https://"},
      {"msi not an msi", Body({{"msi", "msi VELKO.exe"}}),
       "neither an https://"},
      {"msi name too long",
       Body({{"msi", "msi " + std::string(125, 'a') + ".msi"}}),
       "neither an https://"},
      {"msi plain http", Body({{"msi", "msi http://downloads.example/v.msi"}}),
       "msi URL \"http://downloads.example/v.msi\" is refused"},
      {"msi URL with a password",
       Body({{"msi", "msi https://u:p@downloads.example/v.msi"}}),
       "is refused"},
      {"oversized", "velko-update-feed 1\n" + std::string(kMaxFeedBytes, '\n'),
       "larger than 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // EXPECT lets the remaining cases run after a failure. The overflowing size, about 10^20,
    // exceeds even 64 bits, so it must be refused while its digits are read and not wrap round to
    // a number that passes the range check.
    EXPECT_FALSE(Parse(c.body, &error));
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
  // The longest line and the longest name pass.
  std::string error;
  // "note " and 1019 letters are exactly 1024 bytes, the most a line may hold.
  EXPECT_TRUE(Parse(Body({{"note", "note " + std::string(1019, 'x')}}), &error))
      << error;
  // 124 letters and ".msi" make 128 characters, the longest name; the refused case in the table
  // has 129.
  EXPECT_TRUE(
      Parse(Body({{"msi", "msi " + std::string(124, 'a') + ".msi"}}), &error))
      << error;
  // 4294967296 is 4 << 30, the limit itself, and needs more than 32 bits; the table refuses one
  // byte more.
  EXPECT_TRUE(Parse(Body({{"size", "size 4294967296"}}), &error)) << error;
}

}  // namespace
