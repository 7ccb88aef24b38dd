/*
 * Exercises how a run is planned: which listed repositories are backed up, skipped, withheld or
 * deferred, and which unlisted ones are missing or due for pruning. Decide is checked alone on
 * handmade items. Most other tests set up a Harness with a listing, recorded rows and fake sink
 * objects, alter one of these or the options, call MakePlan and compare the codes and reasons. The
 * starred test drives whole runs instead, since it follows one repository from backup through
 * missing to pruned. The fakes capture local tables by reference, so a test changes GitHub's
 * answers between plans by editing the table.
 */
#include "services/stowline-worker/engine/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "services/stowline-worker/engine/fakes_test.h"

namespace stw::engine {
namespace {

using ::testing::HasSubstr;

using namespace testing;

// The default format and key agree with what the item would be stored as now, so a case that sets
// only a status or a time is not also caught by the format or key rule.
Item WithRow(const std::string& status, TimePoint prev_pushed, TimePoint listed_pushed,
             const std::string& format = "bundle", const std::string& key = "o__r.bundle") {
  static std::deque<state::Repo> rows;  // items point at their rows: kept for the whole test run
  // Growing a deque at its end leaves references to earlier elements valid. In a vector, a later
  // call could move the rows and leave the prev pointers of earlier items dangling.
  state::Repo& row = rows.emplace_back();
  row.Status = status;
  row.PushedAt = prev_pushed;
  row.ArchiveFormat = format;
  row.ArchiveKey = key;
  Item item;
  item.repo = Listed("o/r", listed_pushed);
  item.name = "o/r";
  item.key = "o__r.bundle";
  item.prev = &row;
  return item;
}

// Each case names the one rule expected to decide. The first is both failed and pushed later (T(2)
// against p), so getting previous_failed rather than pushed shows that the order of the rules
// counts.
TEST(DecideTest, FirstMatchingRuleWins) {
  struct Case {
    Item item;
    // 0 means the sink has no size limit. The same too_large row is therefore tried again at 0 but
    // skipped at 100, where nothing has changed that would let it fit.
    int64_t max_size;
    Action act;
    std::string code, reason;
  };
  const TimePoint p = T(1, 10);
  const TimePoint same_instant_elsewhere = p;  // time points carry no zone
  const Case cases[] = {
      {WithRow("failed", p, T(2)), 0, Action::kBackup, "previous_failed",
       "the previous attempt failed"},
      {WithRow("missing", p, p), 0, Action::kBackup, "relisted",
       "listed again after being missing"},
      {WithRow("withheld", p, p), 0, Action::kBackup, "no_longer_withheld", "no longer withheld"},
      {WithRow("", p, p), 0, Action::kBackup, "no_longer_withheld", "no longer withheld"},
      {WithRow("ok", p, p, "tarball"), 0, Action::kBackup, "format_changed",
       "archive format changed from tarball to bundle"},
      {WithRow("ok", p, T(2)), 0, Action::kBackup, "pushed", "pushed since the last backup"},
      {WithRow("ok", p, p, "bundle", "old.bundle"), 0, Action::kBackup, "key_changed",
       "the archive key changed"},
      {WithRow("too_large", p, p), 0, Action::kBackup, "sink_accepts_large",
       "the sink accepts large archives"},
      {WithRow("empty", p, p), 0, Action::kSkip, "empty_unchanged", "empty; nothing pushed since"},
      {WithRow("too_large", p, p), 100, Action::kSkip, "too_large_unchanged",
       "too large for the sink; nothing pushed since"},
      {WithRow("ok", p, same_instant_elsewhere), 0, Action::kSkip, "unchanged",
       "unchanged since 2026-03-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    const Decision d = Decide(c.item, "bundle", c.max_size);
    EXPECT_EQ(d.act, c.act) << c.code;
    EXPECT_EQ(CodeName(d.code), c.code);
    // ReasonText reads the code and reason from an item, so the decision is put on a copy; the
    // cases themselves are const.
    Item decided = c.item;
    decided.code = d.code;
    decided.reason = d.reason;
    EXPECT_EQ(ReasonText(decided), c.reason);
  }
}

// Flattens a plan to "action/code" by repository name, such as "skip/unchanged", so that one
// comparison covers every item whatever their order. Tests that care about position read
// plan.items directly.
std::map<std::string, std::string> Codes(const Plan& plan) {
  std::map<std::string, std::string> out;
  for (const auto& item : plan.items)
    out[item.repo.FullName] =
        std::string(ActionName(item.act)) + "/" + std::string(CodeName(item.code));
  return out;
}

// Rules about the repository itself come before any comparison with its row: o/forced and o/same
// have equally current rows, yet only o/same is skipped.
TEST(PlanTest, RulesBeforeChangeDetection) {
  Harness h;
  h.listed = {Listed("o/new"), Listed("o/private"), Listed("o/disabled"), Listed("o/forced"),
              Listed("o/same")};
  h.listed[1].Private = true;
  h.listed[2].Private = true;
  // Both private and disabled: the plan must say disabled, as there is nothing to clone and so
  // nothing to withhold.
  h.listed[2].Disabled = true;
  h.Record("o/forced", "ok");
  h.Record("o/same", "ok");
  // The stray spaces and capitals are deliberate: a forced name is matched trimmed and without
  // regard to case.
  Options options{.Format = "bundle", .ForceRepos = {" O/Forced "}};
  auto plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Codes(*plan), (std::map<std::string, std::string>{{"o/new", "backup/new"},
                                                              {"o/private", "withhold/withheld"},
                                                              {"o/disabled", "skip/disabled"},
                                                              {"o/forced", "backup/forced"},
                                                              {"o/same", "skip/unchanged"}}));
  // Items keep the order of the listing, so index 1 is o/private, 2 is o/disabled and 4 is o/same.
  EXPECT_EQ(plan->items[1].reason, "private repository; the destination is not confirmed private");
  EXPECT_EQ(plan->items[2].reason, "disabled on GitHub; nothing to clone");
  // Being unchanged is not decided from the row alone: the stored object was looked at too and
  // agreed with it.
  EXPECT_EQ(plan->items[4].stat, "match");

  // Forcing the whole run overrides "unchanged" but not withholding, so a private repository still
  // stays out of a destination that is public. The given reason replaces the default wording.
  options.Force = true;
  options.WithheldReason = "the destination is public";
  plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  EXPECT_EQ(Codes(*plan)["o/private"], "withhold/withheld");
  EXPECT_EQ(plan->items[1].reason, "the destination is public");
  EXPECT_EQ(Codes(*plan)["o/same"], "backup/forced");
}

// A name in Only that GitHub does not list fails the plan as a whole, instead of quietly backing
// up fewer repositories than were asked for.
TEST(PlanTest, OnlyScopesAndRefusesUnlistedNames) {
  Harness h;
  h.listed = {Listed("Octo/A"), Listed("Octo/B")};
  // This row is unlisted as well, but lies outside the scope; the last two checks rely on it.
  h.Record("gone/x", "ok");
  // "octo/b" matches the listed "Octo/B", the blank entry is dropped, and the two unknown names
  // come back in lower case and sorted, which is why nobody/else precedes octo/zed in the error.
  Options options{.Format = "bundle", .Only = {"octo/b", "Octo/Zed", "nobody/else", " "}};
  auto refused = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "--only nobody/else, octo/zed: not listed by GitHub for the configured accounts");
  // The error has a type of its own, so a caller can get at the names without parsing the message.
  ASSERT_NE(As<UnlistedError>(refused.error()), nullptr);
  EXPECT_EQ(As<UnlistedError>(refused.error())->Names,
            (std::vector<std::string>{"nobody/else", "octo/zed"}));
  options.IgnoreUnlisted = true;
  auto plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_TRUE(plan.has_value());
  // A scoped plan looks at only part of the repositories, so it draws no conclusion about absent
  // ones: gone/x is neither missing nor due for pruning.
  EXPECT_TRUE(plan->scoped);
  ASSERT_EQ(plan->items.size(), 1u);
  EXPECT_EQ(plan->items[0].repo.FullName, "Octo/B");
  EXPECT_TRUE(plan->missing.empty());
  EXPECT_TRUE(plan->prune.empty());
}

// Rows that look current are still checked against the sink, and each kind of disagreement has its
// own code.
TEST(PlanTest, StoredArchiveChecksAndTheLimit) {
  Harness h;
  h.listed = {Listed("o/match"),   Listed("o/gone"), Listed("o/differs"), Listed("o/nosum"),
              Listed("o/damaged"), Listed("o/new1"), Listed("o/new2")};
  // Record leaves both a row and a matching sink object, so all five start out unchanged. The
  // lines below then break four of them, each in a different way, and o/match stays as the
  // control.
  for (const char* name : {"o/match", "o/gone", "o/differs", "o/nosum", "o/damaged"})
    h.Record(name, "ok");
  h.sink->objects.erase("o__gone.bundle");
  h.sink->objects["o__differs.bundle"] = "changed content";
  // The object is intact here but the row has no checksum to compare it with, so under
  // VerifyContent it counts as unchecked and is backed up.
  h.store->rows["o/nosum"].ArchiveSHA256.clear();
  h.sink->damaged.insert("o__damaged.bundle");
  // The limit is used up in listing order: o/gone, o/differs and o/nosum take the three places,
  // and o/damaged, o/new1 and o/new2 are deferred. The skipped o/match takes none.
  Options options{.Format = "bundle", .Limit = 3, .VerifyContent = true};
  auto plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Codes(*plan),
            (std::map<std::string, std::string>{{"o/match", "skip/unchanged"},
                                                {"o/gone", "backup/archive_missing"},
                                                {"o/differs", "backup/archive_differs"},
                                                {"o/nosum", "backup/archive_unchecked"},
                                                {"o/damaged", "defer/over_limit"},
                                                {"o/new1", "defer/over_limit"},
                                                {"o/new2", "defer/over_limit"}}));
  // Deferring replaces the code and the reason but keeps the result of the check, so the damage
  // still shows in stat.
  EXPECT_EQ(plan->items[4].stat, "damaged");
  EXPECT_EQ(plan->items[4].reason, "over --limit 3; left for a later run");
  EXPECT_EQ(plan->items[3].reason,
            "no checksum is recorded for the stored archive, so its content cannot be checked");
  // The damage is also logged at once, although the new archive has to wait for a later run.
  EXPECT_THAT(
      h.log.str(),
      HasSubstr(
          "\"msg\":\"Stored archive is damaged: its content no longer has the SHA-256 recorded when it was stored\",\"service\":\"stowline-worker\",\"repository\":\"o/damaged\""));

  // Without content checks a sink that lost a checksum it always records is a difference.
  h.sink->lose_checksums = true;
  // Assigning fresh options drops the limit and VerifyContent together, leaving just the cheaper
  // comparison with what the sink reports.
  options = {.Format = "bundle"};
  plan =
      MakePlan(h.engine, Background(), {Listed("o/match")}, *h.store->Load(Background()), options);
  EXPECT_EQ(CodeName(plan->items[0].code), "archive_differs");
  EXPECT_EQ(plan->items[0].reason, "the stored archive has no recorded checksum");
  // A sink that cannot be asked does not fail the plan; its error ends up in the reason of the
  // item concerned.
  h.sink->stat_error = Errorf("connection reset");
  plan =
      MakePlan(h.engine, Background(), {Listed("o/match")}, *h.store->Load(Background()), options);
  EXPECT_EQ(plan->items[0].reason, "the stored archive could not be checked: connection reset");
}

// Covers what may be deleted. An archive is pruned only after its repository has been missing for
// PruneAfter, within MaxDeletions, and once GitHub confirms that it is gone.
TEST(PlanTest, MissingRepositoriesAndPruneSafety) {
  Harness h;
  h.listed = {Listed("o/kept")};
  // The clock sets the expected date below: missing from T(20) plus 240h, which is ten days, gives
  // T(30).
  h.now = T(20);
  std::vector<std::string> asked;
  std::map<std::string, bool> still_there;
  h.engine.Lookup = [&](const Context&,
                        std::string_view name) -> stw::Result<discovery::Lister::Found> {
    asked.emplace_back(name);
    discovery::Lister::Found f;
    // Indexing the map adds false for a name it does not hold, so a repository counts as gone
    // unless the test says otherwise.
    if (still_there[std::string(name)]) {
      f.found = true;
      f.repository.FullName = std::string(name);
    }
    return f;
  };
  for (int i = 0; i < 12; ++i) h.Record("o/new-missing-" + std::to_string(100 + i), "ok");
  Options options{.Format = "bundle", .PruneDeleted = true, .PruneAfter = 240h, .MaxDeletions = 20};
  auto plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->newly_missing.size(), 12u);
  // All twelve are newly missing but GitHub is asked about ten, so the number of lookups in one
  // plan is bounded.
  EXPECT_EQ(asked.size(), 10u);
  // Their wait starts with this plan, so nothing is due even though PruneDeleted is on.
  EXPECT_TRUE(plan->prune.empty());
  EXPECT_EQ(*plan->keep_until.at("o/new-missing-100"), T(30));

  // Rows missing long enough are due; the limit and GitHub decide.
  Harness g;
  g.listed = {Listed("o/kept")};
  // The copied function still refers to this test's asked and still_there, so both harnesses share
  // one set of answers.
  g.engine.Lookup = h.engine.Lookup;
  for (int i = 0; i < 4; ++i) {
    g.Record("o/old-" + std::to_string(i), "ok");
    g.store->rows["o/old-" + std::to_string(i)].Status = "missing";
    // Missing since T(1) with a wait of 240h falls due at T(11).
    g.store->rows["o/old-" + std::to_string(i)].MissingSince = T(1);
  }
  g.Record("o/unknown-since", "ok");
  // The status is missing but MissingSince is not set. With no start the wait cannot be counted,
  // so the row is never due and its keep_until entry holds no date.
  g.store->rows["o/unknown-since"].Status = "missing";
  still_there["o/old-3"] = true;
  // Four are due against a limit of three. The whole prune is refused, not cut to the first three,
  // and the plan still lists all four.
  options.MaxDeletions = 3;
  plan = MakePlan(g.engine, Background(), g.listed, *g.store->Load(Background()), options);
  EXPECT_EQ(plan->prune.size(), 4u);
  EXPECT_EQ(
      plan->prune_refused,
      "4 archives are due, more than BACKUP_MAX_DELETIONS (3); raise it for one run to allow this");
  EXPECT_FALSE(plan->keep_until.at("o/unknown-since").has_value());
  // The limit is inclusive: four due with a limit of four goes ahead.
  options.MaxDeletions = 4;
  plan = MakePlan(g.engine, Background(), g.listed, *g.store->Load(Background()), options);
  EXPECT_EQ(plan->prune_refused, "");
  ASSERT_EQ(plan->prune.size(), 4u);
  EXPECT_TRUE(plan->prune[0].del);
  // o/old-3 was already recorded as missing, so GitHub still having it spares that one archive and
  // the other three are deleted.
  EXPECT_FALSE(plan->prune[3].del);
  EXPECT_EQ(plan->prune[3].reason, "GitHub still has it: the listing left it out");

  // A repository the listing left out stops all pruning.
  g.Record("o/left-out", "ok");
  // Unlike o/old-3, this row is only now absent from the listing. GitHub still having it means
  // that the listing itself cannot be relied on, so nothing is pruned, however high the limit.
  still_there["o/left-out"] = true;
  options.MaxDeletions = 10;
  plan = MakePlan(g.engine, Background(), g.listed, *g.store->Load(Background()), options);
  EXPECT_EQ(plan->prune_refused, "the listing left out repositories GitHub still has");
  ASSERT_EQ(plan->problems.size(), 1u);
  EXPECT_EQ(
      plan->problems[0],
      "the listing left out 1 repository that GitHub still has (o/left-out): the listing was cut short, or the repository left the configured accounts; its archive is kept");
  g.engine.Lookup = nullptr;
  // Removed so that its problem does not come up again: the check below expects exactly one
  // problem, the lack of a way to ask.
  g.store->rows.erase("o/left-out");
  plan = MakePlan(g.engine, Background(), g.listed, *g.store->Load(Background()), options);
  EXPECT_EQ(plan->problems,
            std::vector<std::string>{
                "refusing to prune: GitHub cannot be asked whether the repositories are gone"});
}

// Compares the printed report as a whole, so any change of wording, column width or order shows up
// here.
TEST(PlanTest, DryRunReport) {
  Harness h;
  // Sizes are given in KiB: 1536 prints as 1.5 MiB and comes back from the summary as 1536 * 1024
  // = 1572864 bytes.
  h.listed = {Listed("Octo/Alpha", T(1), 1536), Listed("Octo/b", T(1), 0)};
  h.Record("Octo/b", "ok");
  h.Record("octo/gone", "ok");
  // A default Found means that GitHub does not have the repository, which gives the 404 wording in
  // the report.
  h.engine.Lookup = [](const Context&, std::string_view) -> stw::Result<discovery::Lister::Found> {
    return discovery::Lister::Found{};
  };
  // PruneAfter alone deletes nothing. PruneDeleted is off, so the missing archive is reported as
  // retained and the prune count is 0.
  Options options{.Format = "bundle", .PruneAfter = 720h};
  auto plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_TRUE(plan.has_value());
  std::ostringstream out;
  plan->Print(out, options, h.engine.Kinds);
  EXPECT_EQ(
      out.str(),
      "Dry run: nothing is cloned, stored, recorded or deleted.\n"
      "GitHub lists 2 repositories, 2 in scope; archive format bundle.\n"
      "\n"
      "ACTION   REPOSITORY  SIZE     REASON\n"
      "backup   Octo/Alpha  1.5 MiB  new repository\n"
      "skip     Octo/b      0 B      unchanged since 2026-03-01T00:00:00Z\n"
      "missing  octo/gone   -        no longer listed by GitHub (GitHub answers 404: deleted, or no longer visible to the configured tokens); archive octo__gone.bundle is retained\n"
      "\n"
      "Repositories to back up: 1, about 1.5 MiB by GitHub's reported repository sizes (a bundle is close to that size; a tarball of the default branch is usually smaller).\n"
      "Unchanged: 1. Withheld: 0. Deferred by --limit: 0. Missing from GitHub: 1 (1 new, 0 of them still on GitHub). To prune: 0.\n");
  const Summary s = plan->DryRunSummary(h.engine.Kinds);
  EXPECT_EQ(s.ToBackUp, 1);
  EXPECT_EQ(s.EstimatedBytes, 1536 * 1024);
  EXPECT_EQ(s.Reasons.at("new"), 1);
  EXPECT_EQ(s.StatOutcomes.at("match"), 1);
}

// Names shows at most five names and counts the rest, so seven rows end in "and 2 more". LowerSet
// trims, lowers and drops blanks, so " A/B " and "a/b" become one entry.
TEST(PlanTest, NamesAndSets) {
  std::vector<state::Repo> rows(7);
  for (int i = 0; i < 7; ++i) rows[i].DisplayName = "o/r" + std::to_string(i);
  EXPECT_EQ(Names(rows), "o/r0, o/r1, o/r2, o/r3, o/r4, and 2 more");
  rows.resize(2);
  EXPECT_EQ(Names(rows), "o/r0, o/r1");
  EXPECT_EQ(LowerSet({" A/B ", "", "a/b", "C/d"}), (std::set<std::string>{"a/b", "c/d"}));
}

// A repository listed only as starred is backed up up to the size limit; a
// larger one is left out with a warning; an unstarred one goes missing,
// which GitHub confirms by no longer starring it (it still has it), and is
// pruned under the usual rules.
TEST(PlanTest, StarredRepositoriesUpToTheLimitAndGoneOnceUnstarred) {
  Harness h;
  discovery::Repo lib = Listed("other/lib", T(1), 100);
  discovery::Repo kernel = Listed("other/kernel", T(1), int64_t{5} << 20);  // 5 GiB
  lib.Starred = kernel.Starred = true;
  h.listed = {Listed("octo/a"), lib, kernel};
  std::set<std::string> stars = {"other/lib", "other/kernel"};
  // Captured by reference: erasing a name from stars below is what unstars it on the fake GitHub.
  h.engine.Starred = [&stars](const Context&, std::string_view name) -> stw::Result<bool> {
    return stars.contains(std::string(name));
  };
  h.engine.Lookup = [](const Context&,
                       std::string_view name) -> stw::Result<discovery::Lister::Found> {
    // GitHub always still has the repository here. If a starred row were judged by Lookup, an
    // unstarred repository would count as left out and never be pruned.
    discovery::Lister::Found f{{}, true};
    f.repository.FullName = std::string(name);
    return f;
  };
  const Options prune{.PruneDeleted = true, .PruneAfter = 24h, .MaxDeletions = 5};
  RunOutcome first = h.Run(prune);
  ASSERT_FALSE(first.Err) << first.Err.Message();
  // The oversized kernel counts as listed but is not backed up, and no row is written for it.
  EXPECT_EQ(first.Summary->Listed, 3);
  EXPECT_EQ(first.Summary->BackedUp, 2);
  EXPECT_TRUE(h.store->rows["other/lib"].Starred);
  EXPECT_FALSE(h.store->rows["octo/a"].Starred);
  EXPECT_FALSE(h.store->rows.contains("other/kernel"));
  EXPECT_THAT(h.log.str(), HasSubstr("Starred repository skipped: larger than "
                                     "BACKUP_STARRED_MAX_SIZE"));
  EXPECT_THAT(h.log.str(), HasSubstr("other/kernel"));
  EXPECT_THAT(h.log.str(), HasSubstr("5.0 GiB"));

  // Unstarred: missing, and not a repository the listing left out.
  stars.erase("other/lib");
  h.listed = {Listed("octo/a"), kernel};
  RunOutcome unstarred = h.Run(prune);
  ASSERT_FALSE(unstarred.Err) << unstarred.Err.Message();
  EXPECT_EQ(unstarred.Summary->NewlyMissing, 1);
  EXPECT_EQ(unstarred.Summary->LeftOut, 0);
  EXPECT_EQ(h.store->rows["other/lib"].Status, "missing");
  // One hour past PruneAfter, so the row marked missing by the run before is now due.
  h.now += 25h;
  RunOutcome pruned = h.Run(prune);
  ASSERT_FALSE(pruned.Err) << pruned.Err.Message();
  EXPECT_EQ(pruned.Summary->Pruned, 1) << h.log.str();
  EXPECT_FALSE(h.sink->objects.contains("other__lib.bundle"));

  // Still starred but left out of the listing: kept, and a problem.
  h.Record("other/kept", "ok");
  h.store->rows["other/kept"].Starred = true;
  // Starred again on GitHub but absent from h.listed, which makes it the listing's omission and
  // not a deletion.
  stars.insert("other/kept");
  RunOutcome left_out = h.Run(prune);
  EXPECT_EQ(left_out.Summary->LeftOut, 1);
  EXPECT_TRUE(h.sink->objects.contains("other__kept.bundle"));
}

// A gist that is no longer listed is asked about as a gist: gone once
// GitHub deleted it, or, listed only as starred, once unstarred; without
// gist listings nobody can say, and it is kept.
TEST(PlanTest, MissingGistsAreAskedAboutAsGists) {
  Harness h;
  h.listed = {Listed("octo/a")};
  for (const char* name : {"octo.gists/0a1b", "octo.gists/5ec7", "bob.gists/b0b0"})
    h.Record(name, "ok");
  // The flag on the row decides what is asked: whether the gist is still starred, or, for the
  // other two, whether it exists.
  h.store->rows["bob.gists/b0b0"].Starred = true;
  std::vector<std::string> asked;
  h.engine.GistPresent = [&asked](const Context&, std::string_view id,
                                  bool starred) -> stw::Result<bool> {
    asked.push_back(std::string(id) + (starred ? " starred" : ""));
    return id == "5ec7";
  };
  h.engine.Lookup = [](const Context&,
                       std::string_view name) -> stw::Result<discovery::Lister::Found> {
    // Gist names must not reach the repository lookup, so a call here fails the test.
    ADD_FAILURE() << "a gist looked up as a repository: " << name;
    return discovery::Lister::Found{};
  };
  const Options options{.Format = "bundle"};
  auto plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_TRUE(plan.has_value());
  // Rows are asked about in name order, so bob's gist comes first, and the id passed is just the
  // part after the slash.
  EXPECT_EQ(asked, (std::vector<std::string>{"b0b0 starred", "0a1b", "5ec7"}));
  EXPECT_EQ(plan->found["octo.gists/0a1b"].String(), "GitHub answers 404: the gist was deleted");
  EXPECT_EQ(plan->found["bob.gists/b0b0"].String(),
            "no longer starred by the token owner, or deleted");
  EXPECT_EQ(plan->found["octo.gists/5ec7"].String(),
            "GitHub still has the gist: the listing left it out");
  ASSERT_EQ(plan->left_out.size(), 1u);
  EXPECT_EQ(plan->left_out[0].FullName, "octo.gists/5ec7");

  // With no way to ask, the answer is unknown. That must count neither as gone nor as left out, so
  // left_out ends up empty.
  h.engine.GistPresent = nullptr;
  plan = MakePlan(h.engine, Background(), h.listed, *h.store->Load(Background()), options);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->found["octo.gists/0a1b"].String(),
            "could not ask GitHub: gists are not listed (BACKUP_GISTS is off)");
  EXPECT_TRUE(plan->left_out.empty());
}

}  // namespace
}  // namespace stw::engine
