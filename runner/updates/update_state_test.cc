// The updater's state file: a full state written and read back, every record
// damaged in the ways a cut or edited file is, and the bounds.

#include "runner/updates/update_state.h"

#include <gtest/gtest.h>

#include <string>

#include "runner/updates/sha256.h"
#include "runner/updates/update_version.h"

namespace {

// The same digits stand in kFull and must change together with these.
constexpr char kDigest[] =
    "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

// Every record of the format, as FormatUpdateState writes it.
constexpr char kFull[] =
    "# VELKO updates (written by VELKO)\n"
    "highest 1.7.0+2060\n"
    "bad 1.6.1+2058\n"
    "bad 1.6.2+2059\n"
    "automatic off\n"
    "checked 1797552000 the release is not later than this VELKO\n"
    "found 1.7.0+2060 VELKO-1.7.0+2060-x64.msi 48234496 "
    "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881 "
    "failed the MSI's SHA-256 is not the feed's\n"
    "installed 1.6.0+2056 1.7.0+2060 -1\n"
    "probation 1.7.0+2060 1 3 4242 1797552000\n"
    "previous-msi VELKO-1.6.0+2056-x64.msi\n";

// The version is valid and the line complete, so a case fails only for what `rest` holds.
std::string Found(const std::string& rest) {
  return "found 1.7.0+2060 " + rest + "\n";
}

TEST(UpdateStateTest, ReadsEveryRecordAndWritesItBack) {
  const UpdateState state = ParseUpdateState(kFull);
  ASSERT_TRUE(state.highest_seen);
  EXPECT_EQ(state.highest_seen->ToString(), "1.7.0+2060");
  ASSERT_EQ(state.bad_versions.size(), 2u);
  EXPECT_EQ(state.bad_versions[1].ToString(), "1.6.2+2059");
  EXPECT_EQ(state.automatic_checks, false);
  EXPECT_EQ(state.last_check, 1797552000);
  EXPECT_EQ(state.last_check_outcome,
            "the release is not later than this VELKO");
  ASSERT_TRUE(state.found);
  EXPECT_EQ(state.found->version.ToString(), "1.7.0+2060");
  EXPECT_EQ(state.found->msi, "VELKO-1.7.0+2060-x64.msi");
  EXPECT_EQ(state.found->msi_size, 48234496u);
  EXPECT_EQ(Sha256Hex(state.found->msi_sha256), kDigest);
  EXPECT_EQ(state.found->state, FoundUpdateState::kFailed);
  EXPECT_EQ(state.found->failure, "the MSI's SHA-256 is not the feed's");
  ASSERT_TRUE(state.installed);
  EXPECT_EQ(state.installed->from.ToString(), "1.6.0+2056");
  EXPECT_EQ(state.installed->to.ToString(), "1.7.0+2060");
  // A time before 1970 takes ParseTime through its branch for '-'.
  EXPECT_EQ(state.installed->time, -1);
  ASSERT_TRUE(state.probation);
  EXPECT_EQ(state.probation->version.ToString(), "1.7.0+2060");
  EXPECT_EQ(state.probation->early_crashes, 1u);
  EXPECT_EQ(state.probation->starts, 3u);
  EXPECT_EQ(state.probation->last_process, 4242u);
  EXPECT_EQ(state.probation->last_start, 1797552000);
  EXPECT_EQ(state.previous_msi, "VELKO-1.6.0+2056-x64.msi");
  // Compared byte for byte, which works because kFull lists its records in the order
  // FormatUpdateState writes them. A new record must be added to kFull at its place there.
  EXPECT_EQ(FormatUpdateState(state), kFull);

  // Nothing known writes the comment alone, and reads back as nothing.
  const std::string empty = FormatUpdateState(UpdateState());
  EXPECT_EQ(empty, "# VELKO updates (written by VELKO)\n");
  EXPECT_EQ(FormatUpdateState(ParseUpdateState("")), empty);
}

TEST(UpdateStateTest, KeepsEachDownloadStateAndItsUrl) {
  static const struct {
    const char* line;
    FoundUpdateState state;
  } kCases[] = {
      {"found", FoundUpdateState::kFound},
      {"downloading", FoundUpdateState::kDownloading},
      {"verified", FoundUpdateState::kVerified},
      {"failed", FoundUpdateState::kFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // The URL has a bracketed IPv6 address, a port and a query, to show that none of them upsets
    // the splitting at spaces. The size of 1 is the smallest allowed.
    const std::string text = "# VELKO updates (written by VELKO)\n" +
                             Found("https://[::1]:8443/a/VELKO.msi?x=1 1 " +
                                   std::string(kDigest) + " " + c.line);
    const UpdateState state = ParseUpdateState(text);
    ASSERT_TRUE(state.found);
    EXPECT_EQ(state.found->state, c.state);
    EXPECT_EQ(state.found->msi, "https://[::1]:8443/a/VELKO.msi?x=1");
    EXPECT_EQ(FormatUpdateState(state), text);
    // Only a failure keeps a reason.
    std::string with_reason = text;
    // Inserted before the final line feed, so the line ends in "failed why" and not in a second
    // line.
    with_reason.insert(with_reason.size() - 1, " why");
    EXPECT_EQ(ParseUpdateState(with_reason).found->failure,
              c.state == FoundUpdateState::kFailed ? "why" : "");
  }
}

// Each damaged record is skipped; the good one before it stays.
TEST(UpdateStateTest, SkipsDamagedRecords) {
  const std::string good = ParseUpdateState(kFull).found->msi;
  // Each entry breaks one rule as narrowly as it can. 4294967297 is 2^32 + 1; twenty nines pass
  // the length test but exceed int64_t; 63 'a' and an 'A' have the right length but one capital
  // digit. The explicit length of 19 keeps the NUL after the 18 characters of the record, where a
  // plain literal would stop before it.
  static const std::string kDamaged[] = {
      "highest 1.7.0",
      "highest 1.7.0+2060 ",
      "highest 1.07.0+2060",
      "highest",
      "bad 256.0.0+1",
      "automatic yes",
      "automatic On",
      "automatic",
      "checked",
      "checked 17975520x0 outcome",
      "checked 99999999999999999999 outcome",
      "checked  outcome",
      Found("VELKO.msi 0 " + std::string(kDigest) + " found"),
      Found("VELKO.msi 4294967297 " + std::string(kDigest) + " found"),
      Found("VELKO.msi 10 " + std::string(kDigest).substr(1) + " found"),
      Found("VELKO.msi 10 " + std::string(63, 'a') + "A found"),
      Found("VELKO.msi 10 " + std::string(kDigest) + " lost"),
      Found("VELKO.msi 10 " + std::string(kDigest)),
      Found("VELKO.exe 10 " + std::string(kDigest) + " found"),
      Found("http://cdn.example/a.msi 10 " + std::string(kDigest) + " found"),
      Found("-10 VELKO.msi " + std::string(kDigest) + " found"),
      "found 1.7.0+2060",
      "installed 1.6.0+2056 1.7.0+2060",
      "installed 1.6.0+2056 1.7.0+2060 x",
      "installed 1.6.0+2056 1.7.0+2060 1 2",
      "probation 1.7.0+2060 4 3 1 1",
      "probation 1.7.0+2060 1 4294967296 1 1",
      "probation 1.7.0+2060 -1 3 1 1",
      "probation 1.7.0+2060 1 3 4294967296 1",
      "probation 1.7.0+2060 1 3 1",
      "previous-msi ../VELKO.msi",
      "previous-msi https://dl.example/VELKO.msi",
      "previous-msi",
      std::string("highest 1.8.0+2070\0", 19),
      "\xff\xfe highest 1.8.0+2070",
  };
  // Automatic checks on and off: a damaged line changes neither.
  std::string automatic_on = kFull;
  // 13 is the length of "automatic off".
  automatic_on.replace(automatic_on.find("automatic off"), 13, "automatic on");
  // Both settings are needed: a damaged line wrongly read as "off" would go unnoticed in a text
  // that already says off.
  for (const std::string& full : {std::string(kFull), automatic_on}) {
    const std::string want = FormatUpdateState(ParseUpdateState(full));
    for (const std::string& damaged : kDamaged) {
      SCOPED_TRACE(damaged);
      // The damaged line comes last, where it would win over the good record if it were accepted.
      const UpdateState state = ParseUpdateState(full + damaged);
      // Comparing the formatted text covers all the records at once, so damage to one that changes
      // another shows too.
      EXPECT_EQ(FormatUpdateState(state), want);
    }
  }
  // Makes sure that kFull's `found` record was read at all: if it were lost, `want` would lack it
  // as well and the loop would still pass.
  EXPECT_EQ(good, "VELKO-1.7.0+2060-x64.msi");
}

TEST(UpdateStateTest, TakesTheLastOfASingleRecordAndReadsLoosely) {
  const UpdateState state = ParseUpdateState(
      "highest 1.7.0+2060\r\n"
      "highest 1.8.0+2070\n"
      "\n"
      "# a comment\n"
      "unknown 1 2 3\n"
      "automatic off\n"
      "automatic on\r\n"
      "checked 5 old\n"
      "checked 6\n"
      "probation 1.7.0+2060 0 0 0 0\n"
      "previous-msi a.msi\n"
      "previous-msi b.msi");  // no final LF
  EXPECT_EQ(state.highest_seen->ToString(), "1.8.0+2070");
  EXPECT_EQ(state.automatic_checks, true);
  EXPECT_EQ(state.last_check, 6);
  // The later "checked 6" has no outcome and must clear "old".
  EXPECT_EQ(state.last_check_outcome, "");
  // No crashes in no starts is valid, since the two counts may be equal.
  EXPECT_EQ(state.probation->starts, 0u);
  // The last line counts although no line feed ends it.
  EXPECT_EQ(state.previous_msi, "b.msi");
  EXPECT_FALSE(state.found);
  EXPECT_FALSE(state.installed);
}

TEST(UpdateStateTest, BoundsListsTextsAndInput) {
  // The latest distinct rolled-back versions, each at its last place.
  std::string text = "bad 1.0.0+5\n";
  // Builds 0 to 47, with 5 also before and after them, so 5 must move to the end and appear once.
  for (uint32_t i = 0; i < 3 * kMaxBadVersions; ++i) {
    text += "bad 1.0.0+" + std::to_string(i) + "\n";
  }
  text += "bad 1.0.0+5\n";
  UpdateState state = ParseUpdateState(text);
  ASSERT_EQ(state.bad_versions.size(), kMaxBadVersions);
  EXPECT_EQ(state.bad_versions.back().build, 5u);
  // The 16 kept are 5 and the fifteen builds 47 down to 33, so the oldest is 48 - 15 = 33.
  EXPECT_EQ(state.bad_versions.front().build, 3 * kMaxBadVersions - 15);
  // Formatting bounds what a caller adds too.
  state.bad_versions.push_back({2, 0, 0, 1});
  // Added twice on purpose: the list now has 18 entries and 17 distinct versions, so formatting
  // must drop both the copy and the oldest.
  state.bad_versions.push_back({2, 0, 0, 1});
  EXPECT_EQ(ParseUpdateState(FormatUpdateState(state)).bad_versions.size(),
            kMaxBadVersions);

  // Texts are made printable and cut.
  state = UpdateState();
  state.last_check = 1;
  // Nine characters and 300 'x' make 309, which are cut to 200. The tab and the line feed each
  // become '?'.
  state.last_check_outcome = "tab\there\n" + std::string(300, 'x');
  // 0x7F is the first byte above the printable range, so it tests the upper edge.
  state.found = FoundUpdate{{1, 7, 0, 2060},           "a.msi", 1, {},
                            FoundUpdateState::kFailed, "\x7f"};
  const UpdateState read = ParseUpdateState(FormatUpdateState(state));
  EXPECT_EQ(read.last_check_outcome.size(), kMaxUpdateReasonBytes);
  EXPECT_EQ(read.last_check_outcome.substr(0, 10), "tab?here?x");
  EXPECT_EQ(read.found->failure, "?");

  // A reason only belongs to a failure; invalid records are not written.
  state.found->state = FoundUpdateState::kVerified;
  // Two early crashes in one start break the rule that crashes stay within starts.
  state.probation = Probation{{1, 7, 0, 2060}, 2, 1};
  state.previous_msi = "VELKO.exe";
  EXPECT_EQ(FormatUpdateState(state).find("probation"), std::string::npos);
  EXPECT_EQ(FormatUpdateState(state).find("exe"), std::string::npos);
  // The line feed right after the state shows that the reason still held in `failure` was left
  // out.
  EXPECT_NE(FormatUpdateState(state).find(" verified\n"), std::string::npos);
  EXPECT_EQ(ParseUpdateState(FormatUpdateState(state)).found->failure, "");
  // Below the smallest size, so the whole record goes, not only its size.
  state.found->msi_size = 0;
  EXPECT_FALSE(ParseUpdateState(FormatUpdateState(state)).found);

  // Only the first kMaxUpdateStateBytes are read, up to their last full line.
  // The limit falls after "highest 1.0.0+1" of the last line.
  const std::string first = "highest 1.0.0+7\n";
  // The first record takes 16 bytes, the filler 65504 and its line feed 1, which leaves 15 of the
  // 65536 for the last line: exactly "highest 1.0.0+1". Read as a record, that would replace build
  // 7 with build 1.
  const std::string filler(kMaxUpdateStateBytes - 16 - first.size(), '#');
  const UpdateState cut =
      ParseUpdateState(first + filler + "\nhighest 1.0.0+12345\n");
  EXPECT_EQ(cut.highest_seen->ToString(), "1.0.0+7");
  // The first line feed comes just past the limit, so no full line is left to read.
  const UpdateState gone = ParseUpdateState(
      std::string(kMaxUpdateStateBytes, '#') + "\nhighest 1.0.0+1\n");
  EXPECT_FALSE(gone.highest_seen);
}

}  // namespace
