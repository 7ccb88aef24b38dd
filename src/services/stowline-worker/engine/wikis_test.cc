#include <gtest/gtest.h>

#include "platform/gitexec/gitexec.h"
#include "services/stowline-worker/engine/fakes_test.h"

namespace stw::engine {
namespace {

using namespace testing;

discovery::Repo WithWiki(const std::string& full_name) {
  discovery::Repo repo = Listed(full_name);
  repo.HasWiki = true;
  return repo;
}

// What git says for a wiki GitHub has no pages for.
Error NotFound() {
  auto payload = std::make_shared<gitexec::Error>();
  payload->ExitCode = 128;
  payload->Stderr = "fatal: repository 'https://example.com/o/x.wiki.git/' not found";
  return Error::WithPayload(std::move(payload), "exit status 128");
}

// A harness whose remotes answer refs listings from a table: a fingerprint,
// or an error.
struct WikiHarness : Harness {
  // A run with wikis on (a plain Run has them off).
  RunOutcome RunWithWikis(Options options) {
    engine.Kinds = kinds::All(
        {.Wikis = true,
         .ListRefs = [this](const Context&,
                            const archive::Source& source) -> stw::Result<archive::ProbeResult> {
           std::lock_guard lock(probe_mu);
           probed.push_back(source.Repository);
           if (auto it = probe_errors.find(source.Repository); it != probe_errors.end())
             return Fail(it->second);
           return archive::ProbeResult{"head", refs[source.Repository]};
         }});
    RunOutcome out = Run(std::move(options));
    engine.Kinds = kinds::All();
    return out;
  }
  std::mutex probe_mu;
  std::map<std::string, std::string> refs;
  std::map<std::string, Error> probe_errors;
  std::vector<std::string> probed;
};

TEST(EngineWikisTest, WikisAreCheckedByTheirRefsAndCountedApart) {
  WikiHarness h;
  h.listed = {WithWiki("o/pages"), WithWiki("o/nopages"), WithWiki("o/flaky"), WithWiki("o/secret"),
              Listed("o/off")};
  h.listed[3].Private = true;
  h.allow_private = false;
  h.refs["o/pages.wiki"] = "r1";
  h.probe_errors["o/nopages.wiki"] = NotFound();
  h.probe_errors["o/flaky.wiki"] = Errorf("ls-remote o/flaky.wiki: connection reset");

  RunOutcome out = h.RunWithWikis({});
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Summary->Kinds.at("wiki"),
            (CompanionCounts{.InScope = 4, .BackedUp = 2, .NoPages = 1, .Withheld = 1}));
  // The repositories' counters and results know nothing of wikis.
  EXPECT_EQ(out.Summary->InScope, 5);
  EXPECT_EQ(out.Summary->BackedUp, 4);
  EXPECT_EQ(h.telemetry->results.size(), 4u);
  const state::Repo& pages = h.store->rows["o/pages.wiki"];
  EXPECT_EQ(pages.Status, "ok");
  EXPECT_EQ(pages.ArchiveKey, "o__pages.wiki.bundle");
  EXPECT_EQ(pages.ArchiveFormat, "bundle");
  EXPECT_EQ(pages.RemoteRefs, "r1");
  EXPECT_EQ(h.sink->objects["o__pages.wiki.bundle"], "archive of o/pages.wiki");
  EXPECT_EQ(h.store->rows["o/nopages.wiki"].Status, "empty");
  EXPECT_EQ(h.store->rows["o/nopages.wiki"].ArchiveKey, "");
  // Refs that could not be listed do not stop the backup; none are recorded.
  EXPECT_EQ(h.store->rows["o/flaky.wiki"].Status, "ok");
  EXPECT_EQ(h.store->rows["o/flaky.wiki"].RemoteRefs, "");
  EXPECT_EQ(h.store->rows["o/secret.wiki"].Status, "withheld");
  EXPECT_FALSE(h.store->rows.contains("o/off.wiki"));
  EXPECT_EQ(std::count(h.probed.begin(), h.probed.end(), "o/secret.wiki"), 0);

  // Unchanged refs make no archive; changed ones do, in tarball runs too.
  h.probe_errors.erase("o/flaky.wiki");
  h.refs["o/flaky.wiki"] = "f1";
  ASSERT_FALSE(h.RunWithWikis({}).Err);
  h.sink->ops.clear();
  h.refs["o/pages.wiki"] = "r2";
  out = h.RunWithWikis({.Format = "tarball"});
  EXPECT_EQ(out.Summary->Kinds.at("wiki").BackedUp, 1);
  EXPECT_EQ(out.Summary->Kinds.at("wiki").Unchanged, 1);
  EXPECT_EQ(h.store->rows["o/pages.wiki"].RemoteRefs, "r2");
  EXPECT_EQ(std::count(h.sink->ops.begin(), h.sink->ops.end(), "put o__pages.wiki.bundle"), 1);
  EXPECT_EQ(std::count(h.sink->ops.begin(), h.sink->ops.end(), "put o__flaky.wiki.bundle"), 0);

  // A wiki that lost its pages keeps its archive; a failed wiki fails the run.
  h.probe_errors["o/pages.wiki"] = NotFound();
  h.refs["o/flaky.wiki"] = "f2";
  h.make_errors["o/flaky.wiki"] = Errorf("clone o/flaky.wiki: exit status 128");
  out = h.RunWithWikis({.Format = "tarball"});
  EXPECT_EQ(out.Err.Message(), "the run finished with problems: wikis failed: 1");
  EXPECT_EQ(h.store->rows["o/pages.wiki"].Status, "empty");
  EXPECT_EQ(h.store->rows["o/pages.wiki"].ArchiveKey, "o__pages.wiki.bundle");
  EXPECT_TRUE(h.sink->objects.contains("o__pages.wiki.bundle"));
  EXPECT_EQ(h.store->rows["o/flaky.wiki"].Status, "failed");
}

TEST(EngineWikisTest, ARecordedWikiIsMissingAndPrunedOnlyWithItsRepository) {
  WikiHarness h;
  h.listed = {WithWiki("o/kept")};
  for (const char* name : {"o/kept", "o/kept.wiki", "o/gone", "o/gone.wiki"}) h.Record(name, "ok");
  std::vector<std::string> asked;
  h.engine.Lookup = [&asked](const Context&,
                             std::string_view name) -> stw::Result<discovery::Lister::Found> {
    asked.emplace_back(name);
    return discovery::Lister::Found{};
  };
  const Options prune{.PruneDeleted = true, .PruneAfter = 1h, .MaxDeletions = 5};

  // With wikis off, the listed repository's wiki is left alone.
  RunOutcome out = h.Run(prune);
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Summary->NewlyMissing, 1);
  EXPECT_EQ(out.Summary->Kinds.at("wiki"), (CompanionCounts{.Missing = 1, .NewlyMissing = 1}));
  EXPECT_EQ(h.store->rows["o/kept.wiki"].Status, "ok");
  EXPECT_EQ(h.store->rows["o/gone.wiki"].Status, "missing");

  h.now += 2h;
  asked.clear();
  out = h.Run(prune);
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Summary->Pruned, 1);
  EXPECT_EQ(out.Summary->Kinds.at("wiki").Pruned, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"o/gone"}));  // one question for both archives
  EXPECT_FALSE(h.sink->objects.contains("o__gone.bundle"));
  EXPECT_FALSE(h.sink->objects.contains("o__gone.wiki.bundle"));
  EXPECT_TRUE(h.sink->objects.contains("o__kept.wiki.bundle"));
  EXPECT_EQ(h.store->rows["o/gone.wiki"].ArchiveKey, "");
}

}  // namespace
}  // namespace stw::engine
