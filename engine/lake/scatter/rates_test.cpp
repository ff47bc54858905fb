/*
 * Pins down how an executor's speed is learned, stored and used to hand out work. Finished
 * partials go into a participant through observe, which yields a cost line, a ratio or a bare
 * weight, and those decide predictions and who takes the next member. The fixture tests then carry
 * such figures through the two JSON state files in a temporary folder, saving, merging at half
 * weight, expiring and seeding under a clock moved by hand. The last tests cover the bid a node
 * makes from its own samples and the environment variables that tune these steps. Expected numbers
 * are worked out by hand, so a changed formula or file layout shows up as an exact mismatch.
 */
#include "engine/lake/scatter/rates_internal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/manual_clock.h"
#include "engine/lake/scatter/selfrate_internal.h"
#include "engine/lake/scatter/weight_internal.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using zelt::testkit::ScopedEnv;

constexpr std::int64_t kStart = 1767600000;  // the clock's start, Unix seconds

// Gives each test its own folder and clock, so state files and save times do not leak from one
// test into the next. Time stands still until a test calls Advance, which is what lets exact "t"
// values be compared.
class RatesTest : public ::testing::Test {
 protected:
  // An unreadable file comes back as a marker text, so a comparison fails with a readable
  // difference instead of dereferencing an empty result.
  std::string Read(const std::string& name) {
    auto text = base::ReadFile(dir_.Path() + "/" + name);
    return text ? *text : std::string("<missing>");
  }
  // ASSERT_TRUE returns from this helper only; the calling test is marked as failed but goes on
  // running.
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(dir_.Path() + "/" + name, text));
  }
  const std::string& folder() const { return dir_.Path(); }

  zelt::testkit::TempDir dir_{"rates-test"};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(base::Time(seconds(kStart)));
};

participant Named(std::string name) {
  participant p;
  p.name = std::move(name);
  return p;
}

// Runs of blanks, tabs and newlines, also at either end, must give the same key, or the same query
// laid out differently would lose its history. Any other character counts, even a trailing
// semicolon.
TEST(ShapeKey, WhiteSpaceDoesNotCountButASemicolonDoes) {
  const std::string k = shapeKey("SELECT a, count(*)\n  FROM t\tGROUP BY a");
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(shapeKey("  SELECT  a,   count(*) FROM t GROUP BY a \n"), k);
  EXPECT_NE(shapeKey("SELECT a, count(*) FROM t GROUP BY a;"), k);
}

// For {10, 3} and {20, 5} the sums are n 2, sm 30, ss 8, smm 500, sms 130. The slope is (2×130 −
// 30×8) / (2×500 − 30×30) = 20/100 = 0.2, and the fixed part (8 − 0.2×30) / 2 = 1. For {10, 1} and
// {20, 4} the slope is 0.3, above the long ratio 5/30, so the ratio is taken.
TEST(CostModel, BasisFromFinishedPartials) {
  struct Case {
    std::string name;
    // Threshold in seconds for a partial to count as long; unset means 0.5. At 3, the single
    // partial of 2 s is short, so neither a line nor a ratio exists and the weight is left.
    std::optional<std::string> minSecs;
    std::vector<std::pair<std::int64_t, double>> partials;
    std::string basis;
    costLine line;
  };
  const std::vector<Case> cases = {
      // One partial draws no line; being long, its ratio is the model.
      {"one long partial", std::nullopt, {{10, 2}}, "200ms/m ratio", {true, 0, 0.2}},
      {"one short partial", "3", {{10, 2}}, "weight", {}},
      // The long ratio 8/30 is above the slope, so the line stands.
      {"two partials", std::nullopt, {{10, 3}, {20, 5}}, "200ms/m+1.0s fit", {true, 1, 0.2}},
      // A slope above the long ratio gives way to the ratio.
      {"ratio below slope", std::nullopt, {{10, 1}, {20, 4}}, "167ms/m ratio", {true, 0, 5.0 / 30}},
      {"nothing finished", std::nullopt, {}, "weight", {}},
      {"ignored partials", std::nullopt, {{0, 3}, {5, 0}, {5, -1}}, "weight", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before observe and stay set while the basis is read, since the threshold decides
    // which partials enter the long sums.
    ScopedEnv env("LIRSO_RATE_MIN_SECS", c.minSecs);
    participant p = Named("local");
    for (auto [m, s] : c.partials) p.observe(m, s);
    EXPECT_EQ(p.costBasis(), c.basis);
    const costLine got = p.costModel();
    EXPECT_EQ(got.valid, c.line.valid);
    EXPECT_NEAR(got.fixed, c.line.fixed, 1e-9);
    EXPECT_NEAR(got.perMember, c.line.perMember, 1e-9);
  }
}

// The load counts in both estimates: a participant first has to finish what it already holds, then
// the k further members.
TEST(CostModel, PredictionEtaAndNextMember) {
  participant fitted = Named("local");
  fitted.observe(10, 3);
  fitted.observe(20, 5);
  fitted.load = 4;
  // Load 4 plus 1 more is 5 members on the line with fixed part 1 and slope 0.2, giving 2 s.
  EXPECT_NEAR(fitted.predictedSecs(1).value(), 1 + 5 * 0.2, 1e-9);
  // 30 members in 8 s: 3.75 a second.
  EXPECT_NEAR(fitted.etaFor(11), 15 / 3.75, 1e-9);

  participant idle = Named("peer-a");
  // With nothing observed there is no line, so the prediction is empty rather than zero; zero
  // would make an unknown executor look the fastest.
  EXPECT_FALSE(idle.predictedSecs(1));
  idle.weight = 2;
  idle.load = 3;
  // The weight stands in for a rate: (3 + 1) / 2 = 2. A weight of 0 is taken as 1 below, which
  // avoids a division by zero and gives 4.
  EXPECT_DOUBLE_EQ(idle.etaFor(1), 2);
  idle.weight = 0;
  EXPECT_DOUBLE_EQ(idle.etaFor(1), 4);

  // Without two models the loads per weight decide; a weight of 0 counts 1.
  participant a = Named("a"), b = Named("b");
  a.load = 4, a.weight = 4;
  b.load = 2, b.weight = 0;
  EXPECT_TRUE(takesNextMember(a, b));
  EXPECT_FALSE(takesNextMember(b, a));
  // Now both stand at 1, from 4/4 and 1/1. The loads are compared before the new member is added:
  // with it included, 5/4 against 2/1 would not be a tie.
  b.load = 1, b.weight = 1;
  EXPECT_FALSE(takesNextMember(a, b)) << "a tie stays with b";

  // With two models the predictions decide, whatever the loads.
  participant slow = Named("slow");
  // The slope here is 2 and the long ratio 40/30, so the ratio is the model. One member on top of
  // load 10 is predicted at about 14.7 s, against 2 s for the fitted one.
  slow.observe(10, 10);
  slow.observe(20, 30);
  slow.load = 10;
  EXPECT_TRUE(takesNextMember(fitted, slow));
  EXPECT_FALSE(takesNextMember(slow, fitted));
}

// Sums from one partial make the divisor n×smm − sm×sm equal to 0 (100 − 100), so no line can be
// drawn. With lm and ls at 0 as well there is no ratio either, and the basis word stays empty.
TEST(NodeRate, FitAndBasis) {
  const nodeRate flat{.m = 10, .s = 2, .n = 1, .sm = 10, .ss = 2, .smm = 100, .sms = 20};
  EXPECT_FALSE(flat.fit().valid);
  EXPECT_EQ(flat.perMemberBasis().word, "");
  nodeRate withLong = flat;
  withLong.lm = 10, withLong.ls = 2;
  EXPECT_EQ(withLong.perMemberBasis().word, "ratio");
  EXPECT_DOUBLE_EQ(withLong.perMemberBasis().line.perMember, 0.2);
  // Seconds falling with members: no line.
  const nodeRate falling{.m = 30, .s = 3, .n = 2, .sm = 30, .ss = 3, .smm = 500, .sms = 40};
  // The slope would be (2×40 − 30×3) / 100 = −0.1, which would make more members cheaper than
  // fewer.
  EXPECT_FALSE(falling.fit().valid);
  // A fixed part below 0 is raised to 0.
  const nodeRate steep{.m = 30, .s = 5, .n = 2, .sm = 30, .ss = 5, .smm = 500, .sms = 90};
  // The slope is (2×90 − 30×5) / 100 = 0.3 and the raw fixed part (5 − 0.3×30) / 2 = −2, which is
  // raised to 0 while the slope is kept.
  ASSERT_TRUE(steep.fit().valid);
  EXPECT_DOUBLE_EQ(steep.fit().fixed, 0);
  EXPECT_DOUBLE_EQ(steep.fit().perMember, 0.3);
}

TEST_F(RatesTest, SeedingTakesFreshUsableRecordsOfTheShape) {
  const std::string sql = "SELECT a FROM t";
  // One hour past the default lifetime of 24 hours.
  const std::int64_t old = kStart - 25 * 3600;
  // Writes two records fit for seeding, one too old, two empty ones, and one filed under another
  // shape. The extra text lands inside the first shape, so it has to start with a comma.
  const auto writeRates = [&](std::string_view extra) {
    Write("rates.json", fmt::format(R"({{"shapes":{{"{0}":{{
      "local":{{"m":30,"s":8,"t":{1},"n":2,"sm":30,"ss":8,"smm":500,"sms":130,"lm":30,"ls":8,"runs":2}},
      "peer-a":{{"m":10,"s":2,"t":{1}}},
      "stale":{{"m":10,"s":2,"t":{2}}},
      "no-members":{{"m":0,"s":2,"t":{1}}},
      "no-seconds":{{"m":5,"s":0,"t":{1}}}{4}}},
    "{3}":{{"other":{{"m":10,"s":2,"t":{1}}}}}}}}})",
                                    shapeKey(sql), kStart, old, shapeKey("SELECT b FROM t"), extra));
  };
  std::vector<participant> ps;
  for (const char* n : {"local", "peer-a", "stale", "no-members", "no-seconds", "huge", "other"}) ps.push_back(Named(n));
  std::map<std::string, participant*> byName;
  // The pointers go into the vector's elements, so they are taken only after it is filled; a later
  // push_back could move the elements. The resets below assign in place for the same reason.
  for (auto& p : ps) byName[p.name] = &p;

  // A file where a number is out of range may not parse at all; either way
  // that record is never seeded, and the others are while the file parses.
  writeRates(fmt::format(R"(,"huge":{{"m":5,"s":1e999,"t":{}}})", kStart));
  const int seeded = seedRates(folder(), sql, byName, *clock_);
  EXPECT_TRUE(seeded == 2 || seeded == 0) << seeded;
  EXPECT_EQ(ps[5].histMembers, 0);

  writeRates("");
  for (auto& p : ps) p = Named(p.name);
  // Only "local" and "peer-a" count. The query text is laid out differently from the saved one and
  // still finds the shape.
  EXPECT_EQ(seedRates(folder(), "SELECT   a\nFROM t", byName, *clock_), 2);

  // Two runs of history alone are fitted.
  EXPECT_EQ(ps[0].histRuns, 2);
  // The saved sums are those of the partials {10, 3} and {20, 5}, hence slope 0.2 and fixed part 1
  // without a single partial of this query.
  EXPECT_EQ(ps[0].costBasis(), "200ms/m+1.0s fit");
  // A record without sums counts as one partial, and one run gives no model.
  EXPECT_EQ(ps[1].histRuns, 1);
  EXPECT_DOUBLE_EQ(ps[1].histN, 1);
  EXPECT_DOUBLE_EQ(ps[1].histSmm, 100);
  EXPECT_DOUBLE_EQ(ps[1].histSms, 20);
  // The record's 2 s exceed the long threshold, but a record without long sums offers no ratio.
  // Its plain rate of 10 members in 2 s still serves etaFor.
  EXPECT_FALSE(ps[1].costModel().valid);
  EXPECT_DOUBLE_EQ(ps[1].etaFor(5), 1) << "5 members at 5 a second";
  for (std::size_t i = 2; i < ps.size(); ++i) EXPECT_EQ(ps[i].histMembers, 0) << ps[i].name;

  // Kept for ever, the stale record is used too.
  ScopedEnv ttl("LIRSO_RATE_TTL_HOURS", "0");
  for (auto& p : ps) p = Named(p.name);
  // A lifetime of 0 switches off the age check alone; the records without members or seconds are
  // still passed over.
  EXPECT_EQ(seedRates(folder(), sql, byName, *clock_), 3);
  EXPECT_EQ(ps[2].histMembers, 10);
}

TEST_F(RatesTest, MissingOrMalformedFilesCountAsEmpty) {
  participant p = Named("local");
  std::map<std::string, participant*> byName{{"local", &p}};
  EXPECT_EQ(loadRates(folder()), rateFile{});
  EXPECT_EQ(seedRates(folder(), "SELECT 1", byName, *clock_), 0);
  // One field of the wrong type voids the whole file, not just its record. A fractional member
  // count is refused as well, since m is an integer.
  for (const char* text : {"not json", "[]", R"({"shapes":[]})", R"({"shapes":{"k":{"local":{"m":"7"}}}})",
                           R"({"shapes":{"k":{"local":{"m":7.5,"s":1,"t":1}}}})"}) {
    SCOPED_TRACE(text);
    Write("rates.json", text);
    EXPECT_EQ(loadRates(folder()), rateFile{});
  }
  for (const char* text : {"not json", "[]", R"({"k":[]})", R"({"k":{"m":"7"}})", R"({"k":{"m":7.5,"s":1,"t":1}})"}) {
    SCOPED_TRACE(text);
    Write("selfrate.json", text);
    EXPECT_TRUE(loadSelf(folder()).empty());
  }
  // A failed write is dropped: the store folder is a file here.
  participant q = Named("local");
  q.observe(4, 1);
  // The path names the file left by the loop above, so nothing can be created under it. The test
  // passes as long as neither call throws.
  saveRates(folder() + "/rates.json", "SELECT 1", {q}, *clock_);
  recordSelf(folder() + "/rates.json", "k", 4, 0, 1, *clock_);
}

TEST_F(RatesTest, SavedBytesAndReadBack) {
  const std::string sql = "SELECT a FROM t";
  participant local = Named("local");
  local.observe(10, 3);
  local.observe(20, 0.25);
  participant peer = Named("peer-a");
  peer.observe(4, 2);
  participant idle = Named("idle");
  // The peer is passed first but "local" is written first, as the names are sorted by the map.
  // "idle" finished nothing and gets no record. Of the two local partials only the one of 3 s is
  // long, hence lm 10 and ls 3.
  saveRates(folder(), sql, {peer, local, idle}, *clock_);
  const std::string want = fmt::format(
      R"({{"shapes":{{"{}":{{"local":{{"m":30,"s":3.25,"t":{},"n":2,"sm":30,"ss":3.25,"smm":500,"sms":35,"lm":10,"ls":3,"runs":1}},)"
      R"("peer-a":{{"m":4,"s":2,"t":{},"n":1,"sm":4,"ss":2,"smm":16,"sms":8,"lm":4,"ls":2,"runs":1}}}}}}}})",
      shapeKey(sql), kStart, kStart);
  EXPECT_EQ(Read("rates.json"), want);
  // No temporary file may be left beside the state file after a save.
  EXPECT_FALSE(base::FileExists(folder() + "/rates.json.tmp"));

  // Read back and written again, the bytes do not change.
  const rateFile f = loadRates(folder());
  EXPECT_EQ(f.shapes.at(shapeKey(sql)).at("local").s, 3.25);
  saveRates(folder(), "SELECT b FROM t", {}, *clock_);
  const rateFile again = loadRates(folder());
  // Saving one shape must leave the records of the others unhalved; decay applies only where a
  // query is merged in.
  EXPECT_EQ(again.shapes.at(shapeKey(sql)), f.shapes.at(shapeKey(sql)));
  EXPECT_TRUE(again.shapes.at(shapeKey("SELECT b FROM t")).empty())
      << "a shape entry is made even with nothing to save";

  // The next save merges the old record at half weight; zeros stay out.
  participant next = Named("peer-a");
  next.observe(3, 0.25);
  clock_->Advance(seconds(90));
  saveRates(folder(), sql, {next}, *clock_);
  // The old record 4 members, 2 s is halved to 2 and 1, then 3 and 0.25 are added: m 5, s 1.25.
  // Likewise smm is 8 + 9 = 17 and sms 4 + 0.75 = 4.75. The new partial is short, so lm and ls
  // hold just the halved old values. The run count is added up without halving.
  const nodeRate merged = loadRates(folder()).shapes.at(shapeKey(sql)).at("peer-a");
  EXPECT_EQ(merged, (nodeRate{.m = 5,
                              .s = 1.25,
                              .t = kStart + 90,
                              .n = 1.5,
                              .sm = 5,
                              .ss = 1.25,
                              .smm = 17,
                              .sms = 4.75,
                              .lm = 2,
                              .ls = 1,
                              .runs = 2}));
}

TEST_F(RatesTest, MergeHalvesMembersByWholeNumbers) {
  Write("rates.json", fmt::format(R"({{"shapes":{{"{}":{{"local":{{"m":7,"s":2,"t":1}}}}}}}})", shapeKey("q")));
  participant p = Named("local");
  p.observe(4, 1);
  saveRates(folder(), "q", {p}, *clock_);
  const nodeRate r = loadRates(folder()).shapes.at(shapeKey("q")).at("local");
  // The halving is an integer division: 7 / 2 = 3, plus 4 gives 7.
  EXPECT_EQ(r.m, 7);
  EXPECT_EQ(r.runs, 2) << "an old record without runs counts as one";
  EXPECT_DOUBLE_EQ(r.s, 2);
}

TEST_F(RatesTest, AThirtyThirdShapeDropsTheOneLeastRecentlySaved) {
  for (int i = 0; i < 33; ++i) {
    participant p = Named("local");
    p.observe(1, 1);
    // The first shape is saved again last but one, so the second is oldest.
    saveRates(folder(), fmt::format("SELECT {}", i == 32 ? 0 : i), {p}, *clock_);
    // Save times are whole seconds, so each save needs its own second; equal times would leave it
    // open which shape is the oldest.
    clock_->Advance(seconds(1));
    // With room for 32 shapes, this 33rd one pushes out "SELECT 0", the oldest at this point. The
    // last pass saves "SELECT 0" anew and pushes out "SELECT 1".
    if (i == 31) {
      saveRates(folder(), "SELECT 32", {p}, *clock_);
      clock_->Advance(seconds(1));
    }
  }
  const rateFile f = loadRates(folder());
  EXPECT_EQ(f.shapes.size(), 32u);
  EXPECT_FALSE(f.shapes.contains(shapeKey("SELECT 1")));
  EXPECT_TRUE(f.shapes.contains(shapeKey("SELECT 0")));
  EXPECT_TRUE(f.shapes.contains(shapeKey("SELECT 32")));
}

TEST_F(RatesTest, SelfSamplesBytesAndGroups) {
  recordSelf(folder(), "aaaa", 10, 500, 4, *clock_);
  recordSelf(folder(), "bbbb", 3, 0, 0.5, *clock_);
  // A group count of 0 is left out of the file, while gm, the members it was measured over, is
  // written all the same.
  EXPECT_EQ(Read("selfrate.json"), fmt::format(R"({{"aaaa":{{"m":10,"s":4,"t":{0},"g":500,"gm":10}},)"
                                               R"("bbbb":{{"m":3,"s":0.5,"t":{0},"gm":3}}}})",
                                               kStart));
  // Far fewer groups than before keep the earlier measure, halved.
  clock_->Advance(seconds(5));
  recordSelf(folder(), "aaaa", 4, 200, 1, *clock_);
  // Members and seconds merge at half weight: 10/2 + 4 = 9 and 4/2 + 1 = 3. The 200 groups are
  // below half of 500, so 250 is kept together with the 10 members it belongs to.
  EXPECT_EQ(loadSelf(folder()).at("aaaa"), (selfSample{.m = 9, .s = 3, .t = kStart + 5, .g = 250, .gm = 10}));
  // Not far fewer: the new one.
  recordSelf(folder(), "aaaa", 2, 125, 1, *clock_);
  // Half of 250 is 125, so 125 groups are just enough to replace the old measure, and gm follows
  // to 2. Members are 9/2 = 4 by whole numbers, plus 2.
  EXPECT_EQ(loadSelf(folder()).at("aaaa"), (selfSample{.m = 6, .s = 2.5, .t = kStart + 5, .g = 125, .gm = 2}));
  // Nothing is recorded for no members or no time.
  recordSelf(folder(), "cccc", 0, 1, 1, *clock_);
  recordSelf(folder(), "cccc", 1, 1, 0, *clock_);
  recordSelf("", "cccc", 1, 1, 1, *clock_);
  EXPECT_FALSE(loadSelf(folder()).contains("cccc"));
}

TEST_F(RatesTest, SelfSamplesKeepThirtyTwoShapes) {
  for (int i = 0; i < 33; ++i) {
    recordSelf(folder(), fmt::format("s{:02}", i), 1, 0, 1, *clock_);
    clock_->Advance(seconds(1));
  }
  const auto all = loadSelf(folder());
  EXPECT_EQ(all.size(), 32u);
  EXPECT_FALSE(all.contains("s00"));
  EXPECT_TRUE(all.contains("s32"));
}

TEST_F(RatesTest, ConcurrentRecordsBothCount) {
  std::thread a([&] { recordSelf(folder(), "k", 10, 0, 1, *clock_); });
  std::thread b([&] { recordSelf(folder(), "k", 10, 0, 1, *clock_); });
  a.join();
  b.join();
  // Whichever thread comes first, the result is 10/2 + 10 = 15. If both read the file before
  // either wrote, one record would be lost and the value would be 10.
  EXPECT_EQ(loadSelf(folder()).at("k").m, 15);
}

TEST_F(RatesTest, BidFromTheSelfSample) {
  EXPECT_EQ(EstimateOffer(folder(), "k", 0, 0).members, 0);
  const selfOffer none = EstimateOffer(folder(), "k", 10, 0);
  // Without a sample the node still offers one member, so that it can gain a measurement; −1
  // seconds marks the time as unknown.
  EXPECT_EQ(none.members, 1);
  EXPECT_EQ(none.secs, -1);

  recordSelf(folder(), "k", 100, 0, 50, *clock_);
  struct Case {
    std::int64_t n, budgetMs;
    int running;
    std::optional<std::string> share;
    std::int64_t members;
    double secs;
  };
  // The sample costs 50 s / 100 = 0.5 s a member. A budget of 3000 ms is used in full: 3 / 0.5 = 6
  // members. One of 400 ms does not cover a member, so none is offered and the seconds are those
  // of a single member. The share scales the default budget: 0.1 gives 5 s where 0.5 gives 25 s,
  // and a negative share falls back to 0.5.
  const std::vector<Case> cases = {
      {200, 0, 0, std::nullopt, 50, 25},                                       // 25 s of budget at 0.5 s a member
      {20, 0, 0, std::nullopt, 20, 10},                                        // fewer asked than fit
      {200, 3000, 0, std::nullopt, 6, 3},  {200, 0, 1, std::nullopt, 25, 25},  // one partial running doubles the cost
      {200, 400, 0, std::nullopt, 0, 0.5}, {200, 0, 0, "0.1", 10, 5},         {200, 0, 0, "-1", 50, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("n {} budget {} running {}", c.n, c.budgetMs, c.running));
    ScopedEnv share("LIRSO_SELF_BUDGET_SHARE", c.share);
    for (int i = 0; i < c.running; ++i) enterPartial();
    const selfOffer got = EstimateOffer(folder(), "k", c.n, c.budgetMs);
    // Each enterPartial is paired with a leavePartial, or the count of running partials would
    // raise the cost in the cases that follow.
    for (int i = 0; i < c.running; ++i) leavePartial();
    EXPECT_EQ(got.members, c.members);
    EXPECT_DOUBLE_EQ(got.secs, c.secs);
  }
}

TEST(Weights, FromTheEnvironment) {
  ScopedEnv weights("LIRSO_SCATTER_WEIGHTS", " Fast = 4 ,bad=x,local=2,noequals,zero=0");
  // Names are trimmed and lowercased. Entries without an equals sign, without a number or with a
  // weight of 0 are dropped, and the rest of the list still applies.
  EXPECT_EQ(weightsByName(), (std::map<std::string, double>{{"fast", 4}, {"local", 2}}));
  EXPECT_EQ(weightFor("FAST", false), 4);
  EXPECT_EQ(weightFor("bad", false), 1);
  EXPECT_EQ(weightFor("local", false), 2);
  // A node not listed by its own name takes the "local" entry, but only when asked about itself.
  EXPECT_EQ(weightFor("node-1", true), 2);
  EXPECT_EQ(weightFor("fast", true), 4) << "the node's own name comes first";
  ScopedEnv none("LIRSO_SCATTER_WEIGHTS", std::nullopt);
  ScopedEnv self("LIRSO_SCATTER_WEIGHT", " 3.5 ");
  EXPECT_EQ(weightFor("node-1", true), 3.5);
  EXPECT_EQ(weightFor("node-1", false), 1);
}

TEST(RateSettings, ParseRules) {
  struct Case {
    std::optional<std::string> value;
    double minSecs;
    hours ttl;
    std::int64_t bidMs;
    double share;
  };
  // The same text goes to four variables with different rules. "0" is valid only for the lifetime,
  // where it means no expiry. "1.5" is valid for the seconds and the share, but not for the hours
  // and milliseconds, which are whole numbers. A refused value gives the default, and a share
  // above 1 is accepted.
  const std::vector<Case> cases = {
      {std::nullopt, 0.5, hours(24), 1500, 0.5}, {" 3 ", 3, hours(3), 3, 3},         {"0", 0.5, hours(0), 1500, 0.5},
      {"-2", 0.5, hours(24), 1500, 0.5},         {"1.5", 1.5, hours(24), 1500, 1.5}, {"inf", 0.5, hours(24), 1500, 0.5},
      {"x", 0.5, hours(24), 1500, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv a("LIRSO_RATE_MIN_SECS", c.value), b("LIRSO_RATE_TTL_HOURS", c.value), d("LIRSO_BID_TIMEOUT_MS", c.value),
        e("LIRSO_SELF_BUDGET_SHARE", c.value);
    EXPECT_EQ(longPartialSecs(), c.minSecs);
    EXPECT_EQ(rateTTL(), c.ttl);
    EXPECT_EQ(bidTimeout().count(), c.bidMs);
    EXPECT_EQ(selfBudgetShare(), c.share);
  }
}

}  // namespace
}  // namespace kestrune::lake
