// The collection at the end of a run: what a killed run stored before its
// row named it goes at the end of the next clean run, said in one line and
// committed with the batch; nothing that is not this state's goes, and
// nothing at all after a run that failed, could not record or was stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/stowline-worker/engine/fakes_test.h"
#include "services/stowline-worker/state/record.h"

namespace stw::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kLine = R"("msg":"Stored keys no row reaches are removed")";

// What kills leave that no row names: an increment stored before its row,
// a kept generation's copy before its row, a release asset put before its
// manifest; and, of a repository this run prunes, an increment of its own.
const std::vector<std::string> kLeft = {"o__a.asset-5-6", "o__a.bundle.gen-20260302T000000.000Z",
                                        "o__a.bundle.inc-0001", "o__gone.bundle.inc-0004"};

// What is never the run's to remove: another tool's files, the records'
// marker, another state's repository in the same sink, and an LFS object
// no row of this state named.
const std::vector<std::string> kForeign = {"README.md",
                                           "o__a.notes.txt",
                                           std::string(state::kRecordsMarker),
                                           "other__b.bundle",
                                           "other__b.bundle.inc-0001",
                                           "other__b.asset-1-2",
                                           "lfs." + std::string(64, 'c')};

class CollectionTest : public ::testing::Test {
 public:
  void SetUp() override {
    h.UseSink(sink);
    h.Record("o/a", "ok");
    h.Record("o/b", "ok");
    h.Record("o/gone", "ok");
    h.store->rows["o/gone"].Status = "missing";
    h.store->rows["o/gone"].MissingSince = T(1);
    h.engine.Lookup = [](const Context&,
                         std::string_view) -> stw::Result<discovery::Lister::Found> {
      return discovery::Lister::Found{};  // GitHub answers 404: deleted
    };
    h.listed = {Listed("o/a"), Listed("o/b")};
    for (const auto* keys : {&kLeft, &kForeign}) {
      for (const std::string& key : *keys) sink->objects[key] = "left by another run";
    }
  }

  RunOutcome Run(const Context& ctx = Background()) {
    return h.engine.Run(ctx, {.Format = "bundle",
                              .PruneDeleted = true,
                              .PruneAfter = 24h,
                              .MaxDeletions = 5,
                              .AllowPrivate = true});
  }

  void ExpectHeld(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) EXPECT_TRUE(sink->objects.contains(key)) << key;
  }

  Harness h;
  std::shared_ptr<Listing<BatchedSink>> sink = std::make_shared<Listing<BatchedSink>>(10);
};

TEST_F(CollectionTest, WhatKillsLeftGoesAtTheEndOfTheNextCleanRunAndNothingElse) {
  const RunOutcome out = Run();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Summary->Pruned, 1);
  for (const std::string& key : kLeft) EXPECT_FALSE(sink->objects.contains(key)) << key;
  ExpectHeld(kForeign);
  ExpectHeld({"o__a.bundle", "o__b.bundle"});
  EXPECT_THAT(h.log.str(),
              HasSubstr(std::string(kLine) +
                        R"(,"service":"stowline-worker","count":4,"keys":["o__a.asset-5-6",)"
                        R"("o__a.bundle.gen-20260302T000000.000Z","o__a.bundle.inc-0001",)"
                        R"("o__gone.bundle.inc-0004"]})"));
  // The deletions are committed after the prune's, with what they are.
  ASSERT_FALSE(sink->messages.empty());
  EXPECT_THAT(sink->messages.back(), HasSubstr("remove 4 archives"));
  EXPECT_THAT(sink->messages.back(), HasSubstr("- o__a.bundle.inc-0001 (no row reaches it)\n"));
  EXPECT_THAT(sink->messages.back(), Not(HasSubstr("o__gone.bundle (")));

  // A clean run after it finds nothing, says nothing and commits nothing.
  const size_t commits = sink->messages.size();
  h.log.str("");
  ASSERT_FALSE(Run().Err);
  EXPECT_THAT(h.log.str(), Not(HasSubstr(kLine)));
  EXPECT_EQ(sink->messages.size(), commits);
  ExpectHeld(kForeign);
}

// What makes a run doubt what it stored, and the run that meets it.
struct Doubt {
  std::string name;
  std::function<RunOutcome(CollectionTest&)> run;
};

void PrintTo(const Doubt& doubt, std::ostream* os) { *os << doubt.name; }

class DoubtfulRunTest : public CollectionTest, public ::testing::WithParamInterface<Doubt> {};

TEST_P(DoubtfulRunTest, RemovesNothingNoRowReaches) {
  h.listed[1] = Listed("o/b", T(2));  // a push to back up
  const RunOutcome out = GetParam().run(*this);
  EXPECT_TRUE(out.Err);
  ExpectHeld(kLeft);
  ExpectHeld(kForeign);
  EXPECT_THAT(h.log.str(), Not(HasSubstr(kLine)));
}

INSTANTIATE_TEST_SUITE_P(Runs, DoubtfulRunTest,
                         ::testing::Values(Doubt{"ARepositoryFailed",
                                                 [](CollectionTest& t) {
                                                   t.h.make_errors["o/b"] =
                                                       Errorf("clone: the remote hung up");
                                                   return t.Run();
                                                 }},
                                           Doubt{"TheStateCouldNotRecord",
                                                 [](CollectionTest& t) {
                                                   t.h.store->fail_commits = true;
                                                   return t.Run();
                                                 }},
                                           Doubt{"TheRunWasStopped",
                                                 [](CollectionTest& t) {
                                                   auto [ctx, cancel] = WithCancel(Background());
                                                   t.h.engine.Archiver =
                                                       [made = t.h.engine.Archiver, &cancel](
                                                           const Context& c,
                                                           const archive::Source& source,
                                                           std::string_view format,
                                                           std::string_view key,
                                                           const archive::Refs* base) {
                                                         cancel();  // while the archive is made
                                                         return made(c, source, format, key, base);
                                                       };
                                                   return t.Run(ctx);
                                                 }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace stw::engine
