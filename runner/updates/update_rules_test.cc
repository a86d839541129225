// The decisions on a release a verified feed offers: a table of contexts,
// each refused by exactly one rule, and the rollout's buckets.

#include "runner/updates/update_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runner/crash/uploader/upload_state.h"
#include "runner/updates/feed_time.h"

namespace {

// The expected buckets 93 and 81 below belong to this exact text; another identifier needs new
// numbers.
const char kGuid[] = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";

// value() throws on text that does not parse, so a mistyped version fails its test instead of
// being read as an empty optional.
UpdateVersion V(const char* text) { return ParseUpdateVersion(text).value(); }

// A release that passes every rule in Context(). The rollout keeps its default of 100 percent, and
// the MSI fields do not matter here, as no rule reads them.
UpdateFeed Feed() {
  UpdateFeed feed;
  feed.version = V("1.7.0+2060");
  feed.msi = "VELKO-1.7.0+2060-x64.msi";
  feed.msi_size = 1;
  feed.released = *ParseFeedTime("2026-12-18T00:00:00Z");
  feed.expires = *ParseFeedTime("2027-01-17T00:00:00Z");
  feed.minimum_version = V("1.5.0+2000");
  return feed;
}

// The clock lies between release and expiry, and the running version between the minimum and the
// release. highest_seen and bad_versions stay empty, so a case has to set only what its own rule
// looks at.
UpdateContext Context() {
  UpdateContext context;
  context.now = *ParseFeedTime("2026-12-20T12:00:00Z");
  context.running = V("1.6.0+2056");
  context.installation_guid = kGuid;
  return context;
}

// A GUID of the i-th installation of a test population.
std::string TestGuid(unsigned i) {
  // `i` fills the first four bytes, lowest byte first, and the others are fixed. Different
  // installations thus start from different bytes, and the population is the same in every run,
  // which keeps the statistical tests below repeatable.
  unsigned char random[16] = {};
  for (int b = 0; b < 4; ++b)
    random[b] = static_cast<unsigned char>(i >> (8 * b));
  random[15] = 0x5a;
  return MakeInstallationGuid(random);
}

// Starts each case from a release that would be taken and lets `change` spoil one thing. The
// lambdas capture nothing, which is what lets them convert to plain function pointers in the
// table.
TEST(UpdateRulesTest, EachRuleRefusesItsCase) {
  static const struct {
    const char* name;
    void (*change)(UpdateFeed*, UpdateContext*);
    const char* want;  // nullptr: taken
  } kCases[] = {
      {"taken", [](UpdateFeed*, UpdateContext*) {}, nullptr},
      {"a second before expiry",
       [](UpdateFeed* f, UpdateContext* c) { c->now = f->expires - 1; },
       nullptr},
      {"at expiry",
       [](UpdateFeed* f, UpdateContext* c) { c->now = f->expires; },
       "the feed expired at 2027-01-17T00:00:00Z"},
      {"the running version",
       [](UpdateFeed*, UpdateContext* c) { c->running = V("1.7.0+2060"); },
       "is not later than 1.7.0+2060"},
      {"an older version",
       [](UpdateFeed*, UpdateContext* c) { c->running = V("1.8.0+2100"); },
       "is not later than 1.8.0+2100"},
      {"a later patch, lower build",
       [](UpdateFeed* f, UpdateContext* c) {
         // The higher patch makes this the later version despite its lower build, so only the
         // product version check can refuse it.
         f->version = V("1.6.1+2050");
         f->minimum_version = V("1.0.0+0");
         c->running = V("1.6.0+2056");
       },
       "product version 1.6.2050, not above 1.6.2056"},
      {"a patch of the same build",
       [](UpdateFeed* f, UpdateContext* c) {
         // Both versions have the product version 1.6.2056, since the patch does not count there:
         // equal is refused just like lower.
         f->version = V("1.6.1+2056");
         f->minimum_version = V("1.0.0+0");
         c->running = V("1.6.0+2056");
       },
       "Windows Installer would not upgrade"},
      {"replayed",
       [](UpdateFeed*, UpdateContext* c) { c->highest_seen = V("1.7.1+2061"); },
       "below 1.7.1+2061 of a feed seen before"},
      {"seen before, the same",
       [](UpdateFeed*, UpdateContext* c) { c->highest_seen = V("1.7.0+2060"); },
       nullptr},
      {"seen before, lower",
       [](UpdateFeed*, UpdateContext* c) { c->highest_seen = V("1.6.5+2058"); },
       nullptr},
      {"too old to update directly",
       [](UpdateFeed*, UpdateContext* c) { c->running = V("1.4.9+1999"); },
       "needs 1.5.0+2000 or later to update from, not 1.4.9+1999"},
      {"at the minimum",
       [](UpdateFeed*, UpdateContext* c) { c->running = V("1.5.0+2000"); },
       nullptr},
      {"rolled back before",
       [](UpdateFeed*, UpdateContext* c) {
         // The match is second in the list, so the search must go on past the first entry.
         c->bad_versions = {V("1.6.5+2058"), V("1.7.0+2060")};
       },
       "1.7.0+2060 was rolled back here before"},
      {"another version rolled back",
       [](UpdateFeed*, UpdateContext* c) {
         // One differs from the release only in its build and the other only in its patch; neither
         // may block it.
         c->bad_versions = {V("1.7.0+2059"), V("1.7.1+2060")};
       },
       nullptr},
      // kGuid's bucket for 1.7.0+2060 is 93.
      {"bucket above the rollout",
       [](UpdateFeed* f, UpdateContext*) { f->rollout_percent = 93; },
       "not yet to this one (bucket 93)"},
      {"bucket in the rollout",
       [](UpdateFeed* f, UpdateContext*) { f->rollout_percent = 94; }, nullptr},
      {"no identifier, partial rollout",
       [](UpdateFeed* f, UpdateContext* c) {
         // Even at 99 percent an installation without an identifier has to wait.
         f->rollout_percent = 99;
         c->installation_guid = "";
       },
       "has no identifier yet"},
      {"upper-case identifier",
       [](UpdateFeed* f, UpdateContext* c) {
         // The same identifier as kGuid in capitals is refused, not hashed: its bytes differ, so
         // it would draw a bucket of its own.
         f->rollout_percent = 99;
         c->installation_guid = "1B4E28BA-2FA1-4D2B-883F-0016D3CCA427";
       },
       "has no identifier yet"},
      {"no identifier, full rollout",
       [](UpdateFeed*, UpdateContext* c) { c->installation_guid = ""; },
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so no change carries over to the next.
    UpdateFeed feed = Feed();
    UpdateContext context = Context();
    c.change(&feed, &context);
    const UpdateRefusal refusal = CheckUpdate(feed, context);
    if (c.want == nullptr) {
      // The streamed *refusal is evaluated only if the expectation fails, which is when there is a
      // refusal to read.
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find(c.want), std::string::npos) << *refusal;
    }
  }
}

// Pins the draw itself: a change to the hashed text, the byte order or the modulus shows up here,
// though the tests on populations below might still pass.
TEST(UpdateRulesTest, BucketIsFixedPerInstallationAndRelease) {
  // SHA-256("1b4e28ba-... 1.7.0+2060"): the first 8 bytes mod 100.
  EXPECT_EQ(RolloutBucket(kGuid, V("1.7.0+2060")), 93u);
  EXPECT_EQ(RolloutBucket(kGuid, V("1.7.1+2061")), 81u);
}

TEST(UpdateRulesTest, RaisingTheRolloutOnlyAddsInstallations) {
  constexpr unsigned kInstallations = 2000;
  UpdateFeed feed = Feed();
  std::set<unsigned> previous;
  for (uint32_t percent : {0u, 1u, 10u, 25u, 50u, 99u, 100u}) {
    SCOPED_TRACE(percent);
    feed.rollout_percent = percent;
    std::set<unsigned> in;
    for (unsigned i = 0; i < kInstallations; ++i) {
      if (!CheckRollout(feed, TestGuid(i))) in.insert(i);
    }
    // Whoever was in at the last percentage must still be in; at 0 percent, the first round, there
    // is nobody to compare.
    for (unsigned i : previous) EXPECT_TRUE(in.count(i)) << i;
    // Within a wide margin of the percentage (a binomial spread is ~1%).
    EXPECT_NEAR(in.size() * 100.0 / kInstallations, percent, 4.0);
    previous = in;
  }
  // `previous` now holds the round at 100 percent, which must include every installation without
  // exception.
  EXPECT_EQ(previous.size(), kInstallations);
}

// Of 2000 installations, 20 percent is about 400 for each release, and independent draws share
// about 80 of those. The bounds of 300 and one half leave room for chance, yet a bucket that
// ignored the version would share all 400 and fail.
TEST(UpdateRulesTest, AnotherReleasePicksOtherInstallations) {
  UpdateFeed first = Feed();
  first.rollout_percent = 20;
  UpdateFeed second = first;
  second.version = V("1.7.1+2061");
  unsigned in_first = 0, in_both = 0;
  for (unsigned i = 0; i < 2000; ++i) {
    const std::string guid = TestGuid(i);
    // No refusal means the installation is in the rollout, hence the negation.
    const bool a = !CheckRollout(first, guid);
    const bool b = !CheckRollout(second, guid);
    in_first += a;
    in_both += a && b;
  }
  // Independent draws share about a fifth of the first's installations; the
  // same draw would share all of them.
  EXPECT_GT(in_first, 300u);
  EXPECT_LT(in_both, in_first / 2);
}

}  // namespace
