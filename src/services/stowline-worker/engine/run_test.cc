/*
 * Runs the engine end to end against fakes and checks what a run leaves in its returned outcome,
 * the state store, the sink and the telemetry. A test builds a Harness, sets the listed
 * repositories, recorded rows and injected errors on it, calls Run and then reads the fakes back.
 * Run returns an error and an optional Summary side by side, so a run can fail and still report
 * its counts. The harness keeps its rows and objects between runs, which the generation tests use
 * to play several runs in a row. UseSink has to come before Record where the recorded archive must
 * lie in the replaced sink.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/githubapi/requests_made.h"
#include "services/stowline-worker/engine/fakes_test.h"

namespace stw::engine {
namespace {

using namespace testing;

// Flattens the rows to "name=status" strings in the order the store iterates them. The expected
// list below is written in name order, so the comparison relies on rows iterating by key.
std::vector<std::string> Statuses(const FakeStore& store) {
  std::vector<std::string> out;
  for (const auto& [name, row] : store.rows) out.push_back(name + "=" + row.Status);
  return out;
}

TEST(RunTest, RecordsEveryOutcome) {
  Harness h;
  // One repository for each outcome a listed repository can have in this test; o/vanished is
  // recorded below but not listed, which is what makes it missing.
  h.listed = {Listed("o/new"), Listed("o/same"), Listed("o/empty"), Listed("o/broken"),
              Listed("o/secret")};
  // Index 4 is o/secret, so this line depends on the order of the list above.
  h.listed[4].Private = true;
  h.allow_private = false;
  h.Record("o/same", "ok");
  h.Record("o/vanished", "ok");
  h.make_errors["o/empty"] = Error(archive::ErrEmpty);
  h.make_errors["o/broken"] = Errorf("clone o/broken: exit status 128");
  const RunOutcome out = h.Run();
  ASSERT_TRUE(out.Summary.has_value());
  // One failed repository is enough to make the run return ErrProblems, yet the Summary is still
  // filled in.
  EXPECT_TRUE(Is(out.Err, ErrProblems));
  EXPECT_EQ(out.Err.Message(), "the run finished with problems: repositories failed: 1");
  const Summary& s = *out.Summary;
  EXPECT_EQ(s.Listed, 5);
  EXPECT_EQ(s.BackedUp, 1);
  EXPECT_EQ(s.Unchanged, 1);
  EXPECT_EQ(s.Empty, 1);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.Withheld, 1);
  EXPECT_EQ(s.NewlyMissing, 1);
  // The three are o/same (unchanged), o/empty and o/secret (withheld). With one backed up and one
  // failed they add up to the five listed; o/vanished is outside that sum because it was not
  // listed.
  EXPECT_EQ(s.Skipped(), 3);
  EXPECT_EQ(Statuses(*h.store),
            (std::vector<std::string>{"o/broken=failed", "o/empty=empty", "o/new=ok", "o/same=ok",
                                      "o/secret=withheld", "o/vanished=missing"}));
  const state::Repo& stored = h.store->rows["o/new"];
  EXPECT_EQ(stored.ArchiveKey, "o__new.bundle");
  EXPECT_EQ(stored.ArchiveSHA256, crypto::Sha256Hex("archive of o/new"));
  EXPECT_EQ(stored.LastBackedUpAt, h.now);
  EXPECT_EQ(h.store->rows["o/broken"].LastError, "clone o/broken: exit status 128");
  EXPECT_EQ(h.store->rows["o/vanished"].MissingSince, h.now);
  EXPECT_EQ(h.sink->objects["o__new.bundle"], "archive of o/new");
  EXPECT_EQ(h.telemetry->results.size(), 3u);
  EXPECT_EQ(h.telemetry->last.Successful, 1);
  EXPECT_EQ(h.telemetry->last.Failed, 1);
  EXPECT_EQ(h.telemetry->last.Skipped, 3);
  EXPECT_EQ(s.Outcomes.at("o/same"), "ok");
  EXPECT_EQ(s.Archives.Count, 3);              // the missing repository keeps its archive
  EXPECT_EQ(h.telemetry->samples.size(), 0u);  // no research configured
  // Temporary archive directories are gone once handled.
  EXPECT_TRUE(std::filesystem::is_empty(h.work.path()));
}

TEST(RunTest, BatchingSinkCommitsInBatchesWithDescriptiveMessages) {
  Harness h;
  auto batched = std::make_shared<BatchedSink>(10);
  h.UseSink(batched);
  // The names run from o/r100 to o/r124. With batches of 10, the 25 archives give commits of 10,
  // 10 and 5, so the last, partly filled batch has to be committed as well.
  for (int i = 0; i < 25; ++i) h.listed.push_back(Listed("o/r" + std::to_string(100 + i)));
  const RunOutcome out = h.Run({.Concurrency = 3});
  EXPECT_FALSE(out.Err) << out.Err.Message();
  ASSERT_EQ(batched->messages.size(), 3u);
  // The match ends at "o__r" because three concurrent makers leave open which archive comes first
  // in the batch.
  EXPECT_TRUE(batched->messages[0].starts_with(
      "backup: store 10 archives (2026-03-20)\n\nStored:\n- o__r"));
  EXPECT_TRUE(batched->messages[2].starts_with("backup: store 5 archives (2026-03-20)\n"));
  EXPECT_EQ(out.Summary->BackedUp, 25);
}

TEST(RunTest, FailedCommitFailsThePendingPuts) {
  Harness h;
  auto batched = std::make_shared<BatchedSink>(10);
  // Three puts never fill a batch of 10, so each put succeeds at first and the failure arrives
  // only with the commit. Until then none of the three may be counted as backed up.
  batched->commit_error = Errorf("push rejected");
  h.UseSink(batched);
  h.listed = {Listed("o/a"), Listed("o/b"), Listed("o/c")};
  const RunOutcome out = h.Run();
  // The commit error is returned as it is, not folded into the "finished with problems" message
  // that failed repositories give.
  EXPECT_EQ(out.Err.Message(), "commit and push the backup: push rejected");
  EXPECT_EQ(out.Summary->Failed, 3);
  EXPECT_EQ(h.store->rows["o/a"].Status, "failed");
  EXPECT_EQ(h.store->rows["o/a"].LastError,
            "stored but not made durable: commit and push the backup: push rejected");
}

TEST(RunTest, PutFailureStopsThePipelineButTooLargeOnlyMarksTheRepository) {
  Harness h;
  h.listed = {Listed("o/a"), Listed("o/b")};
  // Unlike put_errors, which is set for one key, this error is not tied to an archive, so
  // whichever put comes first fails.
  h.sink->put_error = Errorf("disk unplugged");
  const RunOutcome out = h.Run({.Concurrency = 1});
  // Only the start and the end of the message are compared, so the test holds whether o/a or o/b
  // is stored first.
  EXPECT_TRUE(out.Err.Message().starts_with("store the archive of o/")) << out.Err.Message();
  EXPECT_TRUE(out.Err.Message().ends_with(": disk unplugged"));
  EXPECT_EQ(out.Summary->BackedUp, 0);

  Harness t;
  t.listed = {Listed("o/huge"), Listed("o/small")};
  // 200 bytes against a limit of 100. The content of o/small is left at the default "archive of
  // o/small", 18 bytes, which fits.
  t.contents["o/huge"] = std::string(200, 'x');
  auto limited = std::make_shared<FakeSizeLimitedSink>();
  limited->max_size = 100;
  t.UseSink(limited);
  const RunOutcome too_large = t.Run();
  // A refusal for size is an outcome of that repository, not a problem of the run: there is no
  // error, and o/small is still stored.
  EXPECT_FALSE(too_large.Err) << too_large.Err.Message();
  EXPECT_EQ(t.store->rows["o/huge"].Status, "too_large");
  EXPECT_EQ(t.store->rows["o/huge"].LastError, "sink: archive is larger than the sink accepts");
  EXPECT_EQ(too_large.Summary->TooLarge, 1);
  EXPECT_EQ(too_large.Summary->BackedUp, 1);
}

TEST(RunTest, FormatChangeSupersedesTheOldArchive) {
  Harness h;
  auto batched = std::make_shared<BatchedSink>(10);
  h.UseSink(batched);
  h.listed = {Listed("o/r")};
  // Recorded as a tarball while the run makes bundles, so the key changes from o__r.tar.gz to
  // o__r.bundle and the old object becomes superseded.
  h.Record("o/r", "ok", T(1), "tarball");
  ASSERT_TRUE(batched->objects.contains("o__r.tar.gz"));
  const RunOutcome out = h.Run();
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_FALSE(batched->objects.contains("o__r.tar.gz"));
  EXPECT_TRUE(batched->objects.contains("o__r.bundle"));
  // Storing and removing are separate commits, with the removal second, so no commit drops the old
  // archive before the new one is in.
  ASSERT_EQ(batched->messages.size(), 2u);
  EXPECT_EQ(batched->messages[1],
            "backup: remove 1 archive (2026-03-20)\n\nRemoved:\n- o__r.tar.gz (superseded)\n");
  EXPECT_EQ(h.store->rows["o/r"].ArchiveKey, "o__r.bundle");
}

// A new format keeps the name part o__r, so its mirror is still of use and nothing is forgotten. A
// rename from old__r to o__r leaves a mirror under a name no longer used, and its key must be
// passed to ForgetMirror.
TEST(RunTest, ASupersededArchiveTakesItsMirrorOnlyWhenTheNameChanged) {
  struct Case {
    std::string what, recorded_key, format;
    std::vector<std::string> forgotten;
  };
  const Case cases[] = {
      {"format changed", "o__r.tar.gz", "tarball", {}},
      {"renamed", "old__r.bundle", "bundle", {"old__r.bundle"}},
  };
  for (const auto& c : cases) {
    Harness h;
    std::vector<std::string> forgotten;
    h.engine.ForgetMirror = [&forgotten](std::string_view key) {
      forgotten.emplace_back(key);
      return Ok();
    };
    h.listed = {Listed("o/r")};
    h.Record("o/r", "ok", T(1), c.format);
    state::Repo& row = h.store->rows["o/r"];
    // The object is copied to the case's key before the row is pointed there, because
    // row.ArchiveKey is still needed to find the source. For the tarball case both keys are
    // o__r.tar.gz and the two lines change nothing.
    h.sink->objects[c.recorded_key] = h.sink->objects[row.ArchiveKey];
    row.ArchiveKey = c.recorded_key;
    const RunOutcome out = h.Run();
    EXPECT_FALSE(out.Err) << c.what << ": " << out.Err.Message();
    EXPECT_FALSE(h.sink->objects.contains(c.recorded_key)) << c.what;
    EXPECT_EQ(forgotten, c.forgotten) << c.what;
  }
}

TEST(RunTest, PruneAndLegacyRemovals) {
  Harness h;
  h.listed = {Listed("Octo/Tool")};
  h.Record("octo/gone", "ok");
  h.store->rows["octo/gone"].Status = "missing";
  // Missing since 2026-03-01 with a run on 2026-03-20 is far beyond the 24 hours of PruneAfter, so
  // only the lookup still stands between the archive and its removal.
  h.store->rows["octo/gone"].MissingSince = T(1);
  // The old style of key has no owner in it. The listed Octo/Tool is now stored under the
  // lower-case, owner-qualified octo__tool.bundle.
  h.sink->objects["Tool.tar.gz"] = "legacy";
  // A Found with nothing set is a successful lookup that found no repository, which the run
  // reports as a 404. An error here would be a different answer.
  h.engine.Lookup = [](const Context&, std::string_view) -> stw::Result<discovery::Lister::Found> {
    return discovery::Lister::Found{};
  };
  const RunOutcome out =
      h.Run({.PruneDeleted = true, .PruneAfter = 24h, .MaxDeletions = 5, .LegacyCleanup = true});
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Summary->Pruned, 1);
  EXPECT_EQ(out.Summary->LegacyRemoved, 1);
  EXPECT_FALSE(h.sink->objects.contains("octo__gone.bundle"));
  EXPECT_FALSE(h.sink->objects.contains("Tool.tar.gz"));
  // Pruning clears the archive key but keeps the row and its missing status, so the repository
  // remains on record.
  EXPECT_EQ(h.store->rows["octo/gone"].ArchiveKey, "");
  EXPECT_EQ(h.store->rows["octo/gone"].Status, "missing");
  // The legacy archive went only after the owner-qualified one was stored.
  const auto& ops = h.sink->ops;
  // If the put had not happened, find would return end() and the comparison would fail, so this
  // also proves that the put took place.
  EXPECT_LT(std::find(ops.begin(), ops.end(), "put octo__tool.bundle"),
            std::find(ops.begin(), ops.end(), "delete Tool.tar.gz"));
  bool told = false;
  for (const auto& line : h.telemetry->lines) {
    told =
        told ||
        line ==
            "octo/gone: Archive pruned: the repository has been missing since 2026-03-01 and GitHub answers 404 (BACKUP_PRUNE_DELETED=true): octo__gone.bundle";
  }
  EXPECT_TRUE(told);
}

TEST(RunTest, StateSaveFailuresAreCountedAsAProblem) {
  Harness h;
  h.listed = {Listed("o/a")};
  // The archive reaches the sink and counts as backed up, but its row is not saved. The run must
  // say so, since the next run will not know of the archive.
  h.store->fail_saves = true;
  const RunOutcome out = h.Run();
  EXPECT_EQ(
      out.Err.Message(),
      "the run finished with problems: the state of 1 repositories could not be recorded; they will be backed up again");
  EXPECT_EQ(out.Summary->BackedUp, 1);
}

// Archives stored one after another have their rows committed together; a
// group the state cannot commit records none of them and removes nothing
// its rows would have made obsolete.
TEST(RunTest, RowsOfArchivesStoredTogetherAreCommittedTogether) {
  Harness h;
  for (int i = 0; i < 8; ++i) h.listed.push_back(Listed("o/r" + std::to_string(i)));
  h.sink->put_delay = 100ms;  // the others are made while one is stored
  const RunOutcome out = h.Run({.Concurrency = 4});
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Summary->BackedUp, 8);
  EXPECT_EQ(h.store->rows.size(), 8u);
  // Eight rows in fewer than eight groups means that at least one commit carried more than one
  // row. The exact number depends on timing and is left open.
  EXPECT_LT(h.store->groups, 8);

  Harness f;
  f.listed = {Listed("o/r")};
  f.Record("o/r", "ok", T(1), "tarball");
  f.store->fail_commits = true;
  const RunOutcome failed = f.Run();
  EXPECT_EQ(
      failed.Err.Message(),
      "the run finished with problems: the state of 1 repositories could not be recorded; they will be backed up again");
  EXPECT_EQ(f.store->rows["o/r"].ArchiveKey, "o__r.tar.gz");
  EXPECT_TRUE(f.sink->objects.contains("o__r.tar.gz"));  // the state still names it
  EXPECT_TRUE(f.sink->objects.contains("o__r.bundle"));
  // The sink holds both the tarball and the new bundle, but the count is 1: it follows the
  // recorded rows, not the objects.
  EXPECT_EQ(failed.Summary->Archives.Count, 1);
  EXPECT_THAT(f.log.str(), ::testing::HasSubstr("state: commit: disk I/O error"));
}

// A put that fails stops the run, but what was stored durably before it is
// recorded, not reported as lost.
TEST(RunTest, WhatWasStoredBeforeAFailedPutIsRecorded) {
  Harness h;
  h.listed = {Listed("o/a"), Listed("o/b")};
  h.sink->put_delay = 100ms;  // o/b waits while o/a is stored
  // Only the second archive fails. With one maker o/a comes first, and the put delay leaves time
  // for o/b to be waiting when o/a is done.
  h.sink->put_errors["o__b.bundle"] = Errorf("disk unplugged");
  const RunOutcome out = h.Run({.Concurrency = 1});
  EXPECT_EQ(out.Err.Message(), "store the archive of o/b: disk unplugged");
  EXPECT_EQ(h.store->rows["o/a"].Status, "ok");
  EXPECT_EQ(h.store->rows["o/a"].ArchiveKey, "o__a.bundle");
  // Uses contains because operator[] would insert an empty row for o/b and hide the difference.
  EXPECT_FALSE(h.store->rows.contains("o/b"));
}

TEST(RunTest, CancellationDropsInFlightWorkAndRecordsNothingForIt) {
  Harness h;
  for (int i = 0; i < 6; ++i) h.listed.push_back(Listed("o/r" + std::to_string(i)));
  h.Record("o/r3", "failed");
  // Far longer than the 100 ms before the cancel, so the first two repositories are still being
  // made when it arrives and none can finish.
  h.make_delay = 5s;
  auto [ctx, cancel] = WithCancel(Background());
  // The thread joins when the test ends. It is declared after cancel, which it holds by reference,
  // and so is destroyed before it.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  Options options{.Format = "bundle", .Concurrency = 2};
  // Calls the engine directly because the test needs its own cancellable context.
  const RunOutcome out = h.engine.Run(ctx, options);
  EXPECT_TRUE(Is(out.Err, ErrCanceled));
  ASSERT_TRUE(out.Summary.has_value());
  // Interrupted work is not a failure. Counting it, or writing rows for it, would also overwrite
  // the earlier "failed" row of o/r3, the single row expected below.
  EXPECT_EQ(out.Summary->Failed, 0);
  EXPECT_EQ(h.store->rows.size(), 1u);
  EXPECT_EQ(h.store->rows["o/r3"].Status, "failed");
  EXPECT_TRUE(std::filesystem::is_empty(h.work.path()));
}

TEST(RunTest, ListingAndStateFailuresChangeNothing) {
  Harness h;
  h.engine.Lister = [](const Context&) -> stw::Result<std::vector<discovery::Repo>> {
    return Fail(Errorf("github down"));
  };
  RunOutcome out = h.Run();
  // A failed listing gives no Summary at all, unlike a cancelled run, since without a list nothing
  // can be counted. Going on with an empty list would make recorded repositories look missing.
  EXPECT_FALSE(out.Summary.has_value());
  EXPECT_EQ(out.Err.Message(), "list repositories (nothing was changed): github down");
  EXPECT_TRUE(h.sink->ops.empty());
}

TEST(RunTest, DryRunChangesNothing) {
  Harness h;
  h.listed = {Listed("o/a")};
  h.Record("o/gone", "ok");
  std::ostringstream out;
  const RunOutcome run = h.Run({.DryRun = true, .Out = &out});
  EXPECT_FALSE(run.Err);
  EXPECT_EQ(run.Summary->ToBackUp, 1);
  EXPECT_TRUE(h.sink->ops.empty());
  // The one row is o/gone, recorded beforehand; o/a is planned for backup but gets no row.
  EXPECT_EQ(h.store->rows.size(), 1u);
  EXPECT_TRUE(out.str().starts_with("Dry run: nothing is cloned, stored, recorded or deleted.\n"));
}

TEST(RunTest, ResearchSamplesCoverEveryRepository) {
  Harness h;
  h.listed = {Listed("o/a"), Listed("o/b")};
  Research research;
  // A sample for every repository, so the number of samples can be checked exactly.
  research.SampleEvery = 1;
  research.Probe = [](const Context&,
                      const archive::Source& source) -> stw::Result<archive::ProbeResult> {
    if (source.Repository == "o/b") return Fail(Errorf("no route"));
    return archive::ProbeResult{"abc", "fingerprint"};
  };
  const RunOutcome out = h.Run({.Research = research});
  EXPECT_FALSE(out.Err) << out.Err.Message();
  ASSERT_EQ(h.telemetry->samples.size(), 2u);
  EXPECT_TRUE(h.telemetry->samples[0].Probed);
  EXPECT_EQ(h.telemetry->samples[0].Head, "abc");
  EXPECT_EQ(h.telemetry->samples[0].Status, "ok");
  // The failed probe of o/b still yields a sample, which carries the word "failed" and not the
  // message "no route". The run itself ends without an error.
  EXPECT_EQ(h.telemetry->samples[1].ProbeError, "failed");
}

// A generation that cannot be kept fails its repository and records
// nothing of it; no generation goes in a run with a failure; the next clean
// run keeps the archive as a generation and drops what the policy does not
// keep, however long the runs paused.
TEST(RunTest, GenerationsAreKeptOnlyAsThePolicySays) {
  Harness h;
  auto copying = std::make_shared<CopyingSink>();
  h.UseSink(copying);
  h.Record("o/a", "ok", T(1));
  // Pushed at T(2) while the row says T(1), so the repository counts as changed. The failed run
  // must leave T(1) in place, or the next run would take the push as backed up.
  h.listed = {Listed("o/a", T(2))};
  Options policy;
  policy.Keep.Last = 2;
  copying->copy_error = Errorf("no space left on device");
  const RunOutcome failed = h.Run(policy);
  EXPECT_EQ(failed.Summary->Failed, 1);
  EXPECT_THAT(h.log.str(), ::testing::HasSubstr("keep the archive as a generation: no space left"));
  EXPECT_EQ(h.store->rows["o/a"].PushedAt, T(1));
  EXPECT_TRUE(h.store->rows["o/a"].Generations.empty());

  copying->copy_error = Error();
  const auto years_on = [](int n) { return T(20) + std::chrono::days(365 * n); };
  std::vector<std::string> made;
  // The three runs store generations at years 1, 2 and 3. Keep.Last = 2 leaves years 2 and 3, so
  // made[0] goes and Generations, oldest first, begins with year 2.
  for (int run = 0; run < 3; ++run) {
    h.now = years_on(run + 1);  // a year apart
    // A later push date each time (T(3), T(4), T(5)) keeps the run from finding the repository
    // unchanged.
    h.listed = {Listed("o/a", T(3 + run))};
    h.contents["o/a"] = "archive " + std::to_string(run);
    ASSERT_FALSE(h.Run(policy).Err);
    made.push_back(state::GenerationKey("o__a.bundle", h.now));
  }
  const state::Repo& row = h.store->rows["o/a"];
  ASSERT_EQ(row.Generations.size(), 2u);
  EXPECT_EQ(row.Generations[0].Made, years_on(2));
  EXPECT_EQ(row.Generations[1].Links.front().Key, made[2]);
  EXPECT_FALSE(copying->objects.contains(made[0]));
  EXPECT_TRUE(copying->objects.contains(made[1]));
  EXPECT_EQ(copying->objects.at(made[2]), "archive 2");

  // An unchanged run years later removes nothing.
  h.now = years_on(10);
  ASSERT_FALSE(h.Run(policy).Err);
  EXPECT_EQ(h.store->rows["o/a"].Generations.size(), 2u);
}

// A run with a failure of any kind removes no generation: a failed
// companion (release assets, Git LFS objects) counts as much as a failed
// repository, and the run exits 1 either way.
TEST(RunTest, AFailedCompanionOfAnyKindRemovesNoGeneration) {
  struct Case {
    std::string what;
    // Changes a harness that has already had one clean run so that the companion fails in the
    // next.
    std::function<void(Harness&, Options&)> fail;
  };
  const std::vector<Case> cases = {
      {"release assets",
       [](Harness& h, Options&) {
         h.engine.Kinds = kinds::All(
             {.ReleaseAssets = true,
              .ReadAssets = [](const Context&, assets::Job) -> stw::Result<assets::Fetched> {
                return Fail(Errorf("releases: answered 502"));
              }});
       }},
      {"Git LFS objects",
       [](Harness& h, Options&) {
         h.engine.Kinds = kinds::All({.LFS = true});
         // The capture copies the present archiver before the assignment replaces it. Calling
         // h.engine.Archiver from inside would make the wrapper call itself.
         h.engine.Archiver = [made = h.engine.Archiver](
                                 const Context& ctx, const archive::Source& source,
                                 std::string_view format, std::string_view key,
                                 const archive::Refs* base) -> stw::Result<archive::Archive> {
           auto archive = made(ctx, source, format, key, base);
           if (archive) {
             // An object whose content is not where git lfs left it.
             archive->LFS =
                 archive::LFSObjects{{{std::string(64, 'a'), 3, archive->WorkDir() + "/gone"}}, 0};
           }
           return archive;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto copying = std::make_shared<CopyingSink>();
    h.UseSink(copying);
    h.listed = {Listed("o/a", T(2))};
    Options policy;
    // With only one generation to keep, a clean second run would remove the first. Two generations
    // after the failed run therefore show that the removal was held back.
    policy.Keep.Last = 1;
    ASSERT_FALSE(h.Run(policy).Err);
    const std::string first = h.store->rows["o/a"].Generations.at(0).Links.front().Key;

    h.now = T(30);
    h.listed = {Listed("o/a", T(3))};
    h.contents["o/a"] = "archive after a push";
    c.fail(h, policy);
    const RunOutcome failed = h.Run(policy);
    EXPECT_TRUE(failed.Err);
    EXPECT_EQ(failed.Summary->Failed, 0);  // the repository itself was stored
    EXPECT_EQ(h.store->rows["o/a"].Generations.size(), 2u);
    EXPECT_TRUE(copying->objects.contains(first));
  }
}

// The generation a run stores is the newest, whatever the clock said of
// the others: one dated in the future (the clock was ahead once) is the
// oldest once another is stored after it.
TEST(RunTest, TheGenerationARunStoresIsNeverTheOneItRemoves) {
  Harness h;
  auto copying = std::make_shared<CopyingSink>();
  h.UseSink(copying);
  Options policy;
  policy.Keep.Last = 1;
  policy.Keep.Daily = 1;
  // Three years ahead of the later runs. Sorted by date alone this generation would be the newest,
  // and the policy would keep it and drop the one just stored.
  const TimePoint ahead = T(20) + std::chrono::days(3 * 365);
  h.now = ahead;
  h.listed = {Listed("o/a", T(2))};
  ASSERT_FALSE(h.Run(policy).Err);
  for (int run = 0; run < 2; ++run) {
    h.now = T(20) + std::chrono::days(run);
    h.listed = {Listed("o/a", T(3 + run))};
    h.contents["o/a"] = "archive " + std::to_string(run);
    ASSERT_FALSE(h.Run(policy).Err);
    const state::Repo& row = h.store->rows["o/a"];
    // Already after the first pass one generation is left, and it is the one dated h.now, not the
    // one from the future.
    ASSERT_EQ(row.Generations.size(), 1u);
    EXPECT_EQ(row.Generations[0].Made, h.now);
    EXPECT_EQ(copying->objects.at(row.Generations[0].Links.front().Key),
              "archive " + std::to_string(run));
  }
  EXPECT_FALSE(copying->objects.contains(state::GenerationKey("o__a.bundle", ahead)));
}

// The requests a failed reading made are counted like a finished one's.
TEST(RunTest, AFailedReadingCountsItsRequests) {
  Harness h;
  h.listed = {Listed("o/a", T(2))};
  // Both readers fail with a request count attached to the error, 11 and 4. The differing numbers
  // show that each kind gets its own count.
  h.engine.Kinds = kinds::All(
      {.Metadata = {.Issues = true},
       .ReadMetadata = [](const Context&, const metadata::Job&) -> stw::Result<metadata::Fetched> {
         return Fail(githubapi::WithRequestsMade(Errorf("issues: answered 502"), 11));
       },
       .ReleaseAssets = true,
       .ReadAssets = [](const Context&, assets::Job) -> stw::Result<assets::Fetched> {
         return Fail(githubapi::WithRequestsMade(Errorf("releases: answered 502"), 4));
       }});
  const RunOutcome outcome = h.Run({});
  ASSERT_TRUE(outcome.Summary);
  EXPECT_EQ(outcome.Summary->Kinds.at("metadata").Failed, 1);
  EXPECT_EQ(outcome.Summary->Kinds.at("metadata").Requests, 11);
  EXPECT_EQ(outcome.Summary->Kinds.at("assets").Failed, 1);
  EXPECT_EQ(outcome.Summary->Kinds.at("assets").Requests, 4);
}

}  // namespace
}  // namespace stw::engine
