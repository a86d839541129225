// The crash uploader's decisions apart from the network and the file system:
// the bytes of the multipart body, the state file as written and as read
// back from damaged text, and when dumps may go.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/crash/uploader/multipart_form.h"
#include "runner/crash/uploader/report_fields.h"
#include "runner/crash/uploader/upload_schedule.h"
#include "runner/crash/uploader/upload_state.h"

// Kept outside the unnamed namespace: argument-dependent lookup must find it in the global
// namespace, where UploadRetry lives, when std::vector compares its elements.
bool operator==(const UploadRetry& a, const UploadRetry& b) {
  return a.dump == b.dump && a.failures == b.failures &&
         a.not_before == b.not_before && a.reason == b.reason;
}

bool operator==(const UploadState& a, const UploadState& b) {
  return a.guid == b.guid && a.attempts == b.attempts && a.retries == b.retries;
}

// GoogleTest calls a PrintTo found beside the type, so a failed comparison shows the record's
// values instead of raw bytes. The quotes make leading and trailing spaces of a reason visible.
void PrintTo(const UploadRetry& retry, std::ostream* out) {
  *out << "{" << retry.dump << " " << retry.failures << " " << retry.not_before
       << " \"" << retry.reason << "\"}";
}

void PrintTo(const UploadState& state, std::ostream* out) {
  *out << "{guid \"" << state.guid << "\", attempts";
  for (int64_t attempt : state.attempts) *out << " " << attempt;
  *out << ", retries";
  for (const UploadRetry& retry : state.retries) {
    *out << " ";
    PrintTo(retry, out);
  }
  *out << "}";
}

namespace {

using namespace std::string_literals;

constexpr int64_t kNow = 1766000000;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
const char kGuid[] = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";

// --- The multipart body -----------------------------------------------------

// The parts of a multipart body, read the plain way a server does: split at
// each "\r\n--BOUNDARY", headers up to the blank line, the rest is the value.
struct ParsedPart {
  std::string disposition;
  std::string content_type;
  std::string body;
};

// Walks from delimiter to delimiter: each round reads one part between `at` and `next`, and the
// closing delimiter at the very end of the text is the one way out without a test failure. On
// malformed input it reports a failure and returns the parts read so far.
std::vector<ParsedPart> ParseMultipart(const std::string& body,
                                       const std::string& boundary) {
  const std::string delimiter = "\r\n--" + boundary;
  std::string text = "\r\n" + body;  // The first delimiter has no CRLF before.
  std::vector<ParsedPart> parts;
  size_t at = text.find(delimiter);
  while (at != std::string::npos) {
    size_t start = at + delimiter.size();
    // "--" right after the boundary marks the last delimiter; requiring the text to end there
    // catches stray bytes after the form.
    if (text.compare(start, 4, "--\r\n") == 0 && start + 4 == text.size()) {
      return parts;
    }
    if (text.compare(start, 2, "\r\n") != 0) break;
    start += 2;
    const size_t headers_end = text.find("\r\n\r\n", start);
    const size_t next = text.find(delimiter, start);
    if (headers_end == std::string::npos || next == std::string::npos ||
        headers_end > next) {
      break;
    }
    ParsedPart part;
    size_t line = start;
    while (line < headers_end) {
      // Never npos: a "\r\n" starts at headers_end at the latest. The last header ends there, so
      // `line` becomes headers_end + 2 and the loop stops.
      const size_t end = text.find("\r\n", line);
      const std::string header = text.substr(line, end - line);
      if (header.rfind("Content-Disposition: ", 0) == 0) {
        // 21 is the length of "Content-Disposition: ", and 14 below that of "Content-Type: ";
        // rfind with position 0 matches only at the start.
        part.disposition = header.substr(21);
      } else if (header.rfind("Content-Type: ", 0) == 0) {
        part.content_type = header.substr(14);
      }
      line = end + 2;
    }
    // Skips the 4 bytes of the blank line. The CRLF before the next delimiter is part of that
    // delimiter, so it stays out of the body and an empty value gives length 0.
    part.body = text.substr(headers_end + 4, next - headers_end - 4);
    parts.push_back(part);
    at = next;
  }
  ADD_FAILURE() << "no closing delimiter";
  return parts;
}

TEST(MultipartFormTest, ExactBytes) {
  const MultipartForm form =
      MakeMultipartForm({{"prod", "VELKO"}, {"ver", "1.6.0+2056"}},
                        "upload_file_minidump", "a.dmp", "B0");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=B0");
  EXPECT_EQ(form.head,
            "--B0\r\n"
            "Content-Disposition: form-data; name=\"prod\"\r\n"
            "\r\n"
            "VELKO\r\n"
            "--B0\r\n"
            "Content-Disposition: form-data; name=\"ver\"\r\n"
            "\r\n"
            "1.6.0+2056\r\n"
            "--B0\r\n"
            "Content-Disposition: form-data; name=\"upload_file_minidump\"; "
            "filename=\"a.dmp\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n");
  // The leading CRLF ends the file's bytes and, with "--B0", forms the delimiter; the trailing
  // "--" closes the form.
  EXPECT_EQ(form.tail, "\r\n--B0--\r\n");
}

TEST(MultipartFormTest, RoundTripsThroughAPlainReader) {
  unsigned char random[16];
  for (unsigned i = 0; i < 16; ++i) random[i] = static_cast<unsigned char>(i);
  const std::string boundary = MultipartBoundary(random, sizeof(random));
  // The dump holds CRLFs, dashes and zeros, as binary files do.
  const std::string dump = "MDMP\0\r\n--\r\n--VELKO\r\n\r\n\xff"s;
  const MultipartForm form = MakeMultipartForm(
      {{"prod", "VELKO"}, {"guid", kGuid}, {"empty", ""}},
      "upload_file_minidump", "VELKO-20261216T163640Z-4242.dmp", boundary);

  // The dump's own "\r\n--VELKO\r\n" looks like a delimiter only up to "VELKO": the boundary goes
  // on with '-', so the reader passes over it. The s suffix on the literal keeps the bytes after
  // its NUL.
  const std::vector<ParsedPart> parts =
      ParseMultipart(form.head + dump + form.tail, boundary);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].disposition, "form-data; name=\"prod\"");
  EXPECT_EQ(parts[0].body, "VELKO");
  EXPECT_EQ(parts[1].disposition, "form-data; name=\"guid\"");
  EXPECT_EQ(parts[1].body, kGuid);
  EXPECT_EQ(parts[2].disposition, "form-data; name=\"empty\"");
  EXPECT_EQ(parts[2].body, "");
  EXPECT_EQ(parts[3].disposition,
            "form-data; name=\"upload_file_minidump\"; "
            "filename=\"VELKO-20261216T163640Z-4242.dmp\"");
  EXPECT_EQ(parts[3].content_type, "application/octet-stream");
  EXPECT_EQ(parts[3].body, dump);
}

// Puts quotes, a backslash, control characters and a delimiter line in the names and values.
// MakeMultipartForm drops those characters, so the text "--B0" survives only in the middle of a
// line, where it delimits nothing.
TEST(MultipartFormTest, TextsCannotEndTheirPartEarly) {
  const std::string boundary = "B0";
  const MultipartForm form = MakeMultipartForm(
      {{"na\"me", "line\r\n--B0\r\nContent-Disposition: x\r\n"},
       {"back\\slash\x01", "tab\there\x7f"}},
      "file\r\n", "a\".dmp", boundary);
  const std::vector<ParsedPart> parts =
      ParseMultipart(form.head + "dump" + form.tail, boundary);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].disposition, "form-data; name=\"name\"");
  EXPECT_EQ(parts[0].body, "line--B0Content-Disposition: x");
  EXPECT_EQ(parts[1].disposition, "form-data; name=\"backslash\"");
  EXPECT_EQ(parts[1].body, "tabhere");
  EXPECT_EQ(parts[2].disposition,
            "form-data; name=\"file\"; filename=\"a.dmp\"");
  EXPECT_EQ(parts[2].body, "dump");
}

TEST(MultipartFormTest, BoundaryFromRandomBytes) {
  // 40 bytes, 8 more than a boundary takes; the values run from 0xf0 and wrap to 0x00 after the
  // sixteenth.
  unsigned char random[40];
  for (unsigned i = 0; i < sizeof(random); ++i) {
    random[i] = static_cast<unsigned char>(0xf0 + i);
  }
  EXPECT_EQ(MultipartBoundary(random, 16),
            "VELKO-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // No boundary is longer than the 70 characters multipart allows.
  const std::string longest = MultipartBoundary(random, sizeof(random));
  // 6 characters of "VELKO-" and 2 hex digits for each of 32 bytes: 6 + 64 = 70.
  EXPECT_EQ(longest.size(), 70u);
  EXPECT_EQ(longest.substr(0, 38), "VELKO-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// --- The state file ---------------------------------------------------------

UploadRetry Retry(std::string dump, uint32_t failures, int64_t not_before,
                  std::string reason = "") {
  return UploadRetry{std::move(dump), failures, not_before, std::move(reason)};
}

// The suffix has to stand at the very end, in lower case, with something before it: ".sent" after
// it, "-Hang" and the bare suffix all come out as no hang dump.
TEST(ReportFieldsTest, AHangDumpIsMarkedAsOne) {
  const struct {
    const char* dump;
    bool hang;
  } cases[] = {
      {"VELKO-20261216T163640Z-4242.dmp", false},
      {"VELKO-20261216T163640Z-4242-hang.dmp", true},
      {"VELKO-20261216T163640Z-4242-hang.dmp.sent", false},
      {"-hang.dmp", false},
      {"VELKO-20261216T163640Z-4242-Hang.dmp", false},
  };
  for (const auto& c : cases) {
    const std::vector<FormField> fields =
        ReportFields("1.6.0+2056", "guid-1", c.dump);
    // Joined names check order, presence and absence of fields in one comparison.
    std::string names;
    for (const FormField& field : fields) names += field.name + " ";
    EXPECT_EQ(names,
              c.hang ? "prod ver plat guid hang " : "prod ver plat guid ")
        << c.dump;
    if (c.hang) {
      EXPECT_EQ(fields.back().value, "true");
    }
    EXPECT_EQ(fields[1].value, "1.6.0+2056");
    EXPECT_EQ(fields[3].value, "guid-1");
  }
}

// Checks the exact text as well as the round trip, since two matching mistakes in writer and
// reader would cancel out in the round trip alone.
TEST(UploadStateTest, FormatsTheFileAndReadsItBack) {
  UploadState state;
  state.guid = kGuid;
  state.attempts = {kNow, kNow - 10, 0, -1, kMinTime, kMaxTime};
  // The last reason starts with two spaces; after the separating one the line shows three, and the
  // reader gives two back. The largest failure count is also written in full.
  state.retries = {
      Retry("VELKO-20261216T163640Z-4242.dmp", 2, kNow + 1800,
            "the server answered 500"),
      Retry("b.dmp", 1, kNow),
      Retry("c_1.dmp", std::numeric_limits<uint32_t>::max(), kMinTime,
            "  spaces  around  "),
  };
  const std::string text = FormatUploadState(state);
  EXPECT_EQ(
      text,
      "# VELKO crash uploads (written by VELKO; safe to delete)\n"
      "guid 1b4e28ba-2fa1-4d2b-883f-0016d3cca427\n"
      "attempt 1766000000\n"
      "attempt 1765999990\n"
      "attempt 0\n"
      "attempt -1\n"
      "attempt -9223372036854775808\n"
      "attempt 9223372036854775807\n"
      "retry VELKO-20261216T163640Z-4242.dmp 2 1766001800 the server "
      "answered 500\n"
      "retry b.dmp 1 1766000000\n"
      "retry c_1.dmp 4294967295 -9223372036854775808   spaces  around  \n");
  EXPECT_EQ(ParseUploadState(text), state);
  EXPECT_EQ(ParseUploadState(FormatUploadState(UploadState())), UploadState());
}

// Each byte outside printable ASCII becomes one '?', so "\r\n" and the two bytes of a UTF-8 letter
// give two each. Replacing the line break also keeps the reason on its record's line.
TEST(UploadStateTest, ReasonsAreMadePrintableAndCut) {
  UploadState state;
  state.retries = {Retry("a.dmp", 1, 5, "tab\there\r\nnew \xc3\xa4"),
                   Retry("b.dmp", 1, 5, std::string(300, 'r'))};
  const UploadState read = ParseUploadState(FormatUploadState(state));
  ASSERT_EQ(read.retries.size(), 2u);
  EXPECT_EQ(read.retries[0].reason, "tab?here??new ??");
  EXPECT_EQ(read.retries[1].reason, std::string(kMaxRetryReasonBytes, 'r'));
}

// Each case is a damaged or odd file and the state still read from it; a bad record costs only
// itself. "attempt  5" fails since the field after the first space is " 5", "attempt 5 6" since a
// space is no digit, and "attempt 007" is read as 7. A retry needs a valid name, a count from 1 to
// 4294967295 and a time, while its reason may be missing.
TEST(UploadStateTest, SkipsWhatItCannotRead) {
  const std::string guid = kGuid;
  const struct {
    const char* name;
    // A std::string and not a char pointer, so a case can hold a NUL; there it makes "attempt 5\0"
    // malformed and the next line is still read.
    std::string text;
    UploadState want;
  } kCases[] = {
      {"empty", "", {}},
      {"blank lines and comments", "\n\r\n# attempt 5\n#\n", {}},
      {"unknown records", "upload 5\nATTEMPT 5\nattempts 5\n attempt 5\n", {}},
      {"CRLF line ends", "guid " + guid + "\r\nattempt 5\r\n", {guid, {5}, {}}},
      {"last line without its end", "attempt 5\nattempt 6", {"", {5, 6}, {}}},
      {"guid in upper case", "guid 1B4E28BA-2FA1-4D2B-883F-0016D3CCA427\n", {}},
      {"guid not a random UUID",
       "guid 1b4e28ba-2fa1-1d2b-883f-0016d3cca427\n",
       {}},
      {"guid with more", "guid " + guid + " x\nguid " + guid + "0\n", {}},
      {"guid cut", "guid 1b4e28ba-2fa1-4d2b-883f\n", {}},
      {"the last guid counts",
       "guid " + guid + "\nguid 00000000-0000-4000-8000-000000000000\n",
       {"00000000-0000-4000-8000-000000000000", {}, {}}},
      {"attempts of other types",
       "attempt\nattempt \nattempt x\nattempt 12x\nattempt +5\nattempt 0x10\n"
       "attempt 5 6\nattempt 1.5\nattempt --1\nattempt -\nattempt  5\n",
       {}},
      {"attempts at the ends of the range",
       "attempt 9223372036854775807\nattempt 9223372036854775808\n"
       "attempt -9223372036854775808\nattempt -9223372036854775809\n"
       "attempt 99999999999999999999999\nattempt 007\n",
       {"", {kMaxTime, kMinTime, 7}, {}}},
      {"retries cut short",
       "retry\nretry a.dmp\nretry a.dmp 1\nretry a.dmp 1 \n",
       {}},
      {"retries of other types",
       "retry a.dmp 0 5\nretry a.dmp 4294967296 5\nretry a.dmp x 5\n"
       "retry a.dmp -1 5\nretry a.dmp 1 5x\nretry a.dmp  1 5\n",
       {}},
      {"retries of names that are no dump",
       "retry ../a.dmp 1 5\nretry .dmp 1 5\nretry a.txt 1 5\n"
       "retry a.DMP 1 5\nretry C:\\a.dmp 1 5\n",
       {}},
      {"a NUL ends nothing",
       "attempt 5\0\nretry a.dmp 1 5\n"s,
       {"", {}, {Retry("a.dmp", 1, 5)}}},
      {"retries with and without a reason",
       "retry a.dmp 4294967295 -5 \nretry b.dmp 1 5  two spaces\n",
       {"",
        {},
        {Retry("a.dmp", 4294967295u, -5),
         Retry("b.dmp", 1, 5, " two spaces")}}},
      {"a reason from a foreign writer",
       "retry a.dmp 1 5 caf\xc3\xa9\t\r\r\n",
       {"", {}, {Retry("a.dmp", 1, 5, "caf???\?")}}},
      {"a later record of a dump replaces the earlier",
       "retry a.dmp 1 5 first\nretry b.dmp 1 5\nretry a.dmp 2 9 second\n",
       {"", {}, {Retry("b.dmp", 1, 5), Retry("a.dmp", 2, 9, "second")}}},
      {"good lines among bad ones",
       "attempt 5\n\x01\xff\nretry a.dmp 1 5 r\nattempt 6\x7f\nattempt 7\n",
       {"", {5, 7}, {Retry("a.dmp", 1, 5, "r")}}},
  };
  // In the case of a foreign writer, only the '\r' next to the line end is removed; the two bytes
  // of the accented letter, the tab and the other '\r' make the four '?'.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUploadState(c.text), c.want);
  }
}

TEST(UploadStateTest, ReadsNoMoreThanTheLimit) {
  // A line cut by the limit is not read as a shorter record: of
  // "attempt 1766000000" only "attempt 17660" lies within it.
  const std::string record = "attempt 1766000000\n";
  // 10 bytes; the comment line below adds 1 + (65536 - 10 - 15) + 1 = 65513, so the text comes to
  // 65523, 13 short of the limit.
  std::string text = "attempt 1\n";
  text +=
      "#" + std::string(kMaxUploadStateBytes - text.size() - 15, '.') + "\n";
  ASSERT_EQ(text.size() + 13, kMaxUploadStateBytes);
  text += record + "attempt 2\n";
  EXPECT_EQ(ParseUploadState(text).attempts, std::vector<int64_t>{1});
  // Up to the limit, everything is read.
  text.resize(kMaxUploadStateBytes - 13);
  text += "attempt 12\n";
  ASSERT_LE(text.size(), kMaxUploadStateBytes);
  EXPECT_EQ(ParseUploadState(text).attempts, (std::vector<int64_t>{1, 12}));
  // One long line past the limit yields nothing.
  EXPECT_EQ(
      ParseUploadState("attempt 5\n" + std::string(kMaxUploadStateBytes, 'x')),
      (UploadState{"", {5}, {}}));
  // No line end within the limit, so the whole text is dropped rather than read as a huge number.
  EXPECT_EQ(
      ParseUploadState("attempt 5" + std::string(kMaxUploadStateBytes, '0')),
      UploadState());
}

TEST(UploadStateTest, KeepsTheLatestRecordsOfEachKind) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += "attempt " + std::to_string(i) + "\n";
    text +=
        "retry d" + std::to_string(i) + ".dmp 1 " + std::to_string(i) + "\n";
  }
  text += "retry d99.dmp 2 1000\n";  // Still one record per dump.
  const UploadState state = ParseUploadState(text);
  ASSERT_EQ(state.attempts.size(), kMaxStateRecords);
  ASSERT_EQ(state.retries.size(), kMaxStateRecords);
  EXPECT_EQ(state.attempts.front(), 100 - int64_t{kMaxStateRecords});
  EXPECT_EQ(state.attempts.back(), 99);
  // The 101 retry lines name 100 dumps. The second d99 line takes the place of the first, so d36
  // still fits: 36 to 99 are 64 dumps.
  EXPECT_EQ(state.retries.front().dump, "d36.dmp");
  EXPECT_EQ(state.retries.back(), Retry("d99.dmp", 2, 1000));
  EXPECT_EQ(state.retries[kMaxStateRecords - 2].dump, "d98.dmp");
}

// All ones and all zeros show that just the version and variant bits are fixed: byte 6 becomes
// 0x4f or 0x40, byte 8 0xbf or 0x80.
TEST(UploadStateTest, InstallationGuids) {
  unsigned char random[16];
  for (unsigned char& byte : random) byte = 0xff;
  EXPECT_EQ(MakeInstallationGuid(random),
            "ffffffff-ffff-4fff-bfff-ffffffffffff");
  for (unsigned char& byte : random) byte = 0x00;
  EXPECT_EQ(MakeInstallationGuid(random),
            "00000000-0000-4000-8000-000000000000");
  for (unsigned i = 0; i < 16; ++i)
    random[i] = static_cast<unsigned char>(i * 17);
  // The bytes are 0x00, 0x11 up to 0xff. Byte 6 turns from 0x66 into 0x46, while 0x88 at byte 8
  // already has the variant bits and stays.
  const std::string made = MakeInstallationGuid(random);
  EXPECT_EQ(made, "00112233-4455-4677-8899-aabbccddeeff");
  EXPECT_TRUE(IsInstallationGuid(made));

  EXPECT_TRUE(IsInstallationGuid(kGuid));
  // In turn: empty, one character short, one too many, a missing dash at the right length, a wrong
  // variant, a wrong version, a letter past 'f' and braces.
  for (const char* text : {"", "1b4e28ba-2fa1-4d2b-883f-0016d3cca42",
                           "1b4e28ba-2fa1-4d2b-883f-0016d3cca4270",
                           "1b4e28ba2fa1-4d2b-883f-0016d3cca4277",
                           "1b4e28ba-2fa1-4d2b-c83f-0016d3cca427",
                           "1b4e28ba-2fa1-5d2b-883f-0016d3cca427",
                           "1b4e28ba-2fa1-4d2b-883f-0016d3cca42g",
                           "{b4e28ba-2fa1-4d2b-883f-0016d3cca42}"}) {
    EXPECT_FALSE(IsInstallationGuid(text)) << text;
  }
}

TEST(UploadStateTest, DumpFileNames) {
  // 60 characters and ".dmp" are just the 64 allowed; 61 below make 65. Dots inside a name are
  // accepted, two in a row included.
  for (const std::string& name :
       {"a.dmp"s, "VELKO-20261216T163640Z-4242.dmp"s, "a_b.c-d.dmp"s, "a..dmp"s,
        std::string(60, 'x') + ".dmp"}) {
    EXPECT_TRUE(IsDumpFileName(name)) << name;
  }
  // Path separators, a drive colon, spaces and a NUL are outside the allowed characters, so an
  // accepted name cannot carry a path.
  for (const std::string& name :
       {""s, ".dmp"s, "dmp"s, "a.dmp "s, "a.DMP"s, "a.dmp.txt"s, ".a.dmp"s,
        "a/b.dmp"s, "a\\b.dmp"s, "..\\a.dmp"s, "a b.dmp"s, "c:a.dmp"s,
        "a\0.dmp"s, std::string(61, 'x') + ".dmp"}) {
    EXPECT_FALSE(IsDumpFileName(name)) << name;
  }
}

// --- The schedule -----------------------------------------------------------

TEST(UploadScheduleTest, RetryDelayDoublesUpToADay) {
  // The eighth failure would give 32 hours and is cut to a day; the huge counts check that the
  // doubling stops there instead of overflowing.
  static const struct {
    uint32_t failures;
    int64_t delay;
  } kCases[] = {
      {1, 15 * 60},    {2, 30 * 60},
      {3, kHour},      {4, 2 * kHour},
      {7, 16 * kHour}, {8, kDay},
      {9, kDay},       {64, kDay},
      {1000000, kDay}, {std::numeric_limits<uint32_t>::max(), kDay},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RetryDelaySeconds(c.failures), c.delay) << c.failures;
  }
  EXPECT_LE(RetryDelaySeconds(0), 15 * 60);
}

const std::vector<std::string> kPending = {"f.dmp", "e.dmp", "d.dmp",
                                           "c.dmp", "b.dmp", "a.dmp"};

// No dump here has a retry record, so the attempts alone decide: may_go is 4 less the attempts
// within an hour on either side of kNow, both ends included.
TEST(UploadScheduleTest, AtMostFourAttemptsInAnyHour) {
  static const struct {
    const char* name;
    std::vector<int64_t> attempts;
    size_t may_go;
  } kCases[] = {
      {"none yet", {}, 4},
      {"three in the last hour", {kNow - 10, kNow - 1000, kNow - 3000}, 1},
      {"four in the last hour", {kNow, kNow - 1, kNow - 2, kNow - 3}, 0},
      {"an hour ago exactly counts", {kNow - kHour}, 3},
      {"longer ago do not count", {kNow - kHour - 1, kNow - kDay, kMinTime}, 4},
      {"within an hour ahead count", {kNow + 1, kNow + kHour}, 2},
      {"further ahead (a clock set back) do not count",
       {kNow + kHour + 1, kNow + kDay, kMaxTime, kMaxTime, kMaxTime},
       4},
      {"mixed", {kNow - 2 * kHour, kNow - 60, kNow + 60, kNow + 2 * kHour}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UploadState state;
    state.attempts = c.attempts;
    const std::vector<std::string> due = ChooseUploads(kPending, state, kNow);
    EXPECT_EQ(due, std::vector<std::string>(kPending.begin(),
                                            kPending.begin() + c.may_go));
  }
}

TEST(UploadScheduleTest, FailedDumpsWaitOutTheirDelay) {
  UploadState state;
  // Times on both sides of the two edges: now itself no longer waits, a day ahead still does, and
  // a day and a second does not.
  state.retries = {
      Retry("e.dmp", 1, kNow + 1),         // waits
      Retry("d.dmp", 3, kNow),             // may go now
      Retry("c.dmp", 8, kNow + kDay),      // waits a whole day
      Retry("b.dmp", 8, kNow + kDay + 1),  // set by a clock since set back
      Retry("a.dmp", 2, kNow - kDay),      // long passed
  };
  // e and c wait, which leaves exactly the four the limit allows; f has no record and goes.
  EXPECT_EQ(ChooseUploads(kPending, state, kNow),
            (std::vector<std::string>{"f.dmp", "d.dmp", "b.dmp", "a.dmp"}));
  // A second on, b's time is no longer more than a day ahead.
  EXPECT_EQ(ChooseUploads(kPending, state, kNow + 1),
            (std::vector<std::string>{"f.dmp", "e.dmp", "d.dmp", "a.dmp"}));
  // The ends of the clock's range neither wrap nor stop everything.
  state.retries = {Retry("f.dmp", 1, kMaxTime), Retry("e.dmp", 1, kMinTime)};
  // now + a day is held at kMaxTime, so f waits and e, d, c and b fill the four places.
  EXPECT_EQ(ChooseUploads(kPending, state, kMaxTime - 10).size(), 4u);
  // kMaxTime is far more than a day ahead of kMinTime, so f goes; e's time equals now and has
  // come.
  EXPECT_EQ(ChooseUploads(kPending, state, kMinTime),
            (std::vector<std::string>{"f.dmp", "e.dmp", "d.dmp", "c.dmp"}));
}

TEST(UploadScheduleTest, RecordsAttemptsAndOutcomes) {
  UploadState state;
  RecordUploadAttempt(&state, "a.dmp", kNow);
  EXPECT_EQ(state.attempts, std::vector<int64_t>{kNow});
  ASSERT_EQ(state.retries.size(), 1u);
  EXPECT_EQ(state.retries[0],
            Retry("a.dmp", 1, kNow + 15 * 60, "the upload did not finish"));
  EXPECT_TRUE(ChooseUploads({"a.dmp"}, state, kNow + 15 * 60 - 1).empty());

  RecordUploadOutcome(&state, "a.dmp", false, "the server answered 500");
  // The outcome changes the reason only; count and time are still those of the attempt.
  EXPECT_EQ(state.retries[0],
            Retry("a.dmp", 1, kNow + 15 * 60, "the server answered 500"));
  EXPECT_EQ(ChooseUploads({"a.dmp"}, state, kNow + 15 * 60),
            std::vector<std::string>{"a.dmp"});

  // The first moment a.dmp may go again; its second failure in a row then doubles the wait to 30
  // minutes.
  const int64_t later = kNow + 15 * 60;
  RecordUploadAttempt(&state, "b.dmp", later);
  RecordUploadAttempt(&state, "a.dmp", later);
  EXPECT_EQ(state.attempts, (std::vector<int64_t>{kNow, later, later}));
  ASSERT_EQ(state.retries.size(), 2u);
  EXPECT_EQ(state.retries[0],
            Retry("a.dmp", 2, later + 30 * 60, "the upload did not finish"));

  RecordUploadOutcome(&state, "a.dmp", true, "");
  ASSERT_EQ(state.retries.size(), 1u);
  EXPECT_EQ(state.retries[0].dump, "b.dmp");
  EXPECT_EQ(state.attempts.size(), 3u);  // Delivered uploads still count.

  // An outcome without an attempt has no count or time to keep.
  RecordUploadOutcome(&state, "c.dmp", false, "the server answered 500");
  EXPECT_EQ(state.retries.size(), 1u);
}

// Recording trims both lists itself, without a trip through the parser: after 100 attempts for 100
// dumps the last 64 are left, d36 to d99.
TEST(UploadScheduleTest, RecordingKeepsTheCapsAndTheRange) {
  UploadState state;
  for (int i = 0; i < 100; ++i) {
    RecordUploadAttempt(&state, "d" + std::to_string(i) + ".dmp", kNow + i);
  }
  ASSERT_EQ(state.attempts.size(), kMaxStateRecords);
  EXPECT_EQ(state.attempts.back(), kNow + 99);
  ASSERT_EQ(state.retries.size(), kMaxStateRecords);
  EXPECT_EQ(state.retries.front().dump, "d36.dmp");
  EXPECT_EQ(state.retries.back().dump, "d99.dmp");

  state = UploadState();
  state.retries = {Retry("a.dmp", std::numeric_limits<uint32_t>::max(), 0)};
  RecordUploadAttempt(&state, "a.dmp", kMaxTime - 10);
  EXPECT_EQ(state.retries[0].failures, std::numeric_limits<uint32_t>::max());
  // A day after kMaxTime - 10 lies past the range, so the time is held at its end.
  EXPECT_EQ(state.retries[0].not_before, kMaxTime);
}

TEST(UploadScheduleTest, ForgetsOldRecords) {
  UploadState state;
  state.guid = kGuid;
  // Only times more than an hour back go: kNow - 3601 and kMinTime. The one a day ahead stays,
  // though ChooseUploads does not count it.
  state.attempts = {kNow - kHour - 1, kNow - kHour, kNow, kNow + kDay,
                    kMinTime};
  state.retries = {Retry("a.dmp", 1, kNow), Retry("gone.dmp", 1, kNow),
                   Retry("b.dmp", 1, kNow)};
  // The names come in another order and include one without a record; the retries keep their own
  // order and none is added.
  ForgetOldUploadRecords(&state, {"b.dmp", "c.dmp", "a.dmp"}, kNow);
  EXPECT_EQ(state.guid, kGuid);
  EXPECT_EQ(state.attempts,
            (std::vector<int64_t>{kNow - kHour, kNow, kNow + kDay}));
  EXPECT_EQ(state.retries, (std::vector<UploadRetry>{Retry("a.dmp", 1, kNow),
                                                     Retry("b.dmp", 1, kNow)}));
}

}  // namespace
