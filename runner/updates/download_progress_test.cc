// The decisions of an MSI download: where it starts, what a server's answer
// to a Range request means, its Content-Range, and the check of the bytes
// that arrived, from a partial file and from the server.

#include "runner/updates/download_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runner/updates/sha256.h"

namespace {

// The rows sit on both sides of each boundary: 0 and 1, 999 and 1000, 1000 and 1001. The header is
// then checked with the largest 64-bit offset, which must print unsigned and in full.
TEST(DownloadProgressTest, PlansFromThePartialFile) {
  static const struct {
    const char* name;
    uint64_t expected;
    uint64_t partial;
    DownloadStart::Kind kind;
    uint64_t offset;
  } kCases[] = {
      {"none", 1000, 0, DownloadStart::kFresh, 0},
      {"one byte", 1000, 1, DownloadStart::kResume, 1},
      {"all but one", 1000, 999, DownloadStart::kResume, 999},
      {"complete", 1000, 1000, DownloadStart::kComplete, 1000},
      {"longer", 1000, 1001, DownloadStart::kFresh, 0},
      {"far longer", 1, UINT64_MAX, DownloadStart::kFresh, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const DownloadStart start = PlanDownload(c.expected, c.partial);
    EXPECT_EQ(start.kind, c.kind);
    EXPECT_EQ(start.offset, c.offset);
  }
  EXPECT_EQ(RangeHeader(999), "Range: bytes=999-");
  EXPECT_EQ(RangeHeader(UINT64_MAX), "Range: bytes=18446744073709551615-");
}

// Most refused rows differ from an accepted one in a single detail, so a parser that grows lenient
// in one place fails under the row that names it. The largest accepted COMPLETE is 2^64 - 1, and
// the row after it is one higher.
TEST(DownloadProgressTest, ParsesContentRangeStrictly) {
  static const struct {
    const char* text;
    std::optional<ContentRange> want;
  } kCases[] = {
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 500-999/1000", ContentRange{500, 999, 1000}},
      {"BYTES 500-999/1000", ContentRange{500, 999, 1000}},
      {"bytes 0-18446744073709551614/18446744073709551615",
       ContentRange{0, UINT64_MAX - 1, UINT64_MAX}},
      {"bytes 0-1/18446744073709551616", std::nullopt},  // over 64 bits
      {"bytes */1000", std::nullopt},
      {"bytes 500-999/*", std::nullopt},
      {"bytes 500-/1000", std::nullopt},
      {"bytes -999/1000", std::nullopt},
      {"bytes 500-999/", std::nullopt},
      {"bytes 500-999", std::nullopt},
      {"bytes 999-500/1000", std::nullopt},   // backwards
      {"bytes 500-1000/1000", std::nullopt},  // past the end
      {"bytes 500-999/1000 ", std::nullopt},
      {" bytes 500-999/1000", std::nullopt},
      {"bytes  500-999/1000", std::nullopt},
      {"bytes 500 -999/1000", std::nullopt},
      {"bytes +500-999/1000", std::nullopt},
      {"bytes 500-999/1000/1000", std::nullopt},
      {"bytes 5-0x10/1000", std::nullopt},
      {"bits 500-999/1000", std::nullopt},
      {"bytes=500-999/1000", std::nullopt},
      {"bytes", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<ContentRange> range = ParseContentRange(c.text);
    ASSERT_EQ(range.has_value(), c.want.has_value());
    // The assertion above has shown that both sides agree, so a missing range here is the wanted
    // result and there are no fields to compare.
    if (!range) continue;
    EXPECT_EQ(range->first, c.want->first);
    EXPECT_EQ(range->last, c.want->last);
    EXPECT_EQ(range->complete, c.want->complete);
  }
  // 7 + 100 + 4 = 111 bytes. The number pieces would parse as 0, 1 and 2, a valid range, so only
  // the length limit can refuse this text.
  const std::string padded = "bytes 0" + std::string(100, '0') + "-1/2";
  EXPECT_FALSE(ParseContentRange(padded));  // over kMaxContentRangeBytes
}

// Every row is judged against an MSI of 1000 bytes, the size passed in the call below. That is why
// only 400-999/1000 is appended at offset 400. The rows with offset 0 stand for requests sent
// without Range.
TEST(DownloadProgressTest, DecidesOnTheAnswerToARange) {
  static const struct {
    const char* name;
    uint64_t offset;
    int status;
    std::optional<std::string> content_range;
    RangeAnswer want;
  } kCases[] = {
      {"the rest", 400, 206, "bytes 400-999/1000", RangeAnswer::kAppend},
      {"range ignored", 400, 200, std::nullopt, RangeAnswer::kReplace},
      {"fresh", 0, 200, std::nullopt, RangeAnswer::kReplace},
      {"not satisfiable", 400, 416, "bytes */1000", RangeAnswer::kStartOver},
      {"other start", 400, 206, "bytes 0-999/1000", RangeAnswer::kStartOver},
      {"short end", 400, 206, "bytes 400-998/1000", RangeAnswer::kStartOver},
      {"other size", 400, 206, "bytes 400-1999/2000", RangeAnswer::kStartOver},
      {"no Content-Range", 400, 206, std::nullopt, RangeAnswer::kStartOver},
      {"bad Content-Range", 400, 206, "bytes 400-999", RangeAnswer::kStartOver},
      {"206 unasked", 0, 206, "bytes 0-999/1000", RangeAnswer::kFailed},
      {"not found", 400, 404, std::nullopt, RangeAnswer::kFailed},
      {"server error", 400, 500, std::nullopt, RangeAnswer::kFailed},
      {"server error fresh", 0, 503, std::nullopt, RangeAnswer::kFailed},
      {"redirect left over", 400, 302, std::nullopt, RangeAnswer::kFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> content_range;
    // The view points into the row's static string, so it stays valid through the call. A row
    // without a string leaves nullopt, which means the answer had no Content-Range.
    if (c.content_range) content_range = *c.content_range;
    EXPECT_EQ(AnswerToRange(c.offset, 1000, c.status, content_range), c.want);
  }
}

class DownloadSinkTest : public testing::Test {
 protected:
  // 200 bytes in two different halves, so bytes taken from the wrong place can change the digest
  // and not just the count.
  const std::string msi_ = std::string(100, 'm') + std::string(100, 's');
  // Must stay declared after msi_: members are initialised in declaration order, and this one
  // hashes msi_. The one-shot Sha256 gives the digest that the sink has to reach piece by piece.
  const Sha256Digest digest_ = Sha256(msi_);
};

TEST_F(DownloadSinkTest, ChecksSizeAndDigest) {
  static const struct {
    const char* name;
    size_t existing;  // bytes of the MSI from a partial file
    // A code for how the arriving bytes are altered, not the bytes themselves: empty leaves them
    // as they are, and the loop below handles "cut", "+" and "flip".
    std::string arrived;
    bool takes_all;
    DownloadCheck want;
  } kCases[] = {
      {"fresh", 0, "", true, DownloadCheck::kVerified},
      {"resumed", 70, "", true, DownloadCheck::kVerified},
      {"complete on disk", 200, "", true, DownloadCheck::kVerified},
      {"short", 0, "cut", true, DownloadCheck::kIncomplete},
      {"one byte more", 0, "+", false, DownloadCheck::kTooLong},
      {"one byte wrong", 0, "flip", true, DownloadCheck::kWrongDigest},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // What a server would still have to send. With all 200 bytes on disk it is empty, so that row
    // reaches Check without a single Append.
    std::string arrived = msi_.substr(c.existing);
    if (c.arrived == "cut") arrived.pop_back();
    if (c.arrived == "+") arrived += 'x';
    // Changes one bit and keeps the length, so the size test passes and only the digest can tell.
    if (c.arrived == "flip") arrived[arrived.size() / 2] ^= 1;
    DownloadSink sink(msi_.size(), digest_);
    // Feeds the partial file in uneven pieces: 70 bytes go in as 33, 33 and 4.
    for (size_t done = 0; done < c.existing; done += 33) {
      ASSERT_TRUE(sink.AddExisting(
          msi_.substr(done, c.existing - done < 33 ? c.existing - done : 33)));
    }
    EXPECT_EQ(sink.size(), c.existing);
    bool took_all = true;
    for (size_t done = 0; done < arrived.size(); done += 64) {
      // Append stands left of && so that it runs for each piece, even after a refusal. In the row
      // with one byte more the pieces are 64, 64, 64 and 9, and the last is refused because only 8
      // bytes of room are left.
      took_all = sink.Append(arrived.substr(done, 64)) && took_all;
    }
    EXPECT_EQ(took_all, c.takes_all);
    EXPECT_EQ(sink.Check(), c.want);
  }
}

// Follows one sink through a refusal of each kind, checking after the first two that the count has
// not moved, then shows that bytes from disk meet the same size limit.
TEST_F(DownloadSinkTest, RefusesBytesPastTheSizeAndAfterArrivals) {
  DownloadSink sink(msi_.size(), digest_);
  EXPECT_TRUE(sink.AddExisting(msi_.substr(0, 10)));
  EXPECT_TRUE(sink.Append(msi_.substr(10, 10)));
  // A partial file's bytes after arrived ones would hash out of order.
  EXPECT_FALSE(sink.AddExisting(msi_.substr(20, 10)));
  EXPECT_EQ(sink.size(), 20u);
  // A piece that goes one byte past the end is refused whole, and the
  // download stays too long even if the right bytes follow.
  EXPECT_FALSE(sink.Append(msi_.substr(20) + "x"));
  EXPECT_EQ(sink.size(), 20u);
  // Exactly the 180 bytes that would complete the MSI: the room is there, so only the remembered
  // refusal can turn them away.
  EXPECT_FALSE(sink.Append(msi_.substr(20)));
  EXPECT_EQ(sink.Check(), DownloadCheck::kTooLong);

  // A new sink, as the first can no longer leave its too-long state. Here 201 bytes come in one
  // piece, and Check reports too long although nothing was taken.
  DownloadSink from_disk(msi_.size(), digest_);
  EXPECT_FALSE(from_disk.AddExisting(msi_ + "x"));
  EXPECT_EQ(from_disk.Check(), DownloadCheck::kTooLong);
  // Compares the text, not the pointers: the two causes must read differently to whoever sees the
  // update state.
  EXPECT_STRNE(DescribeDownloadCheck(DownloadCheck::kTooLong),
               DescribeDownloadCheck(DownloadCheck::kWrongDigest));
}

}  // namespace
