// Bundles kept in chains by the built program: each change stored as an
// increment of the chain before it, in every sink, and brought back by
// restore with every ref as the source had it (a rewritten branch, a
// deleted tag and a change of refs alone included); a damaged increment
// reported and refused; a large change starting a new chain while the old
// one stays the previous generation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "platform/crypto/crypto.h"
#include "tests/e2e/every_sink.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using stw::testing::MustGit;
using ::testing::HasSubstr;
using ::testing::Not;

class ChainsTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    work_.emplace((dir_ / "work" / "alpha").string());
    // Large enough that small changes stay far below half of it.
    work_->Commit({{"data.bin", crypto::RandomHex(32 * 1024)}}, "data");
    work_->Tag("v1", true);
    work_->Branch("topic");
    Push({"--all"});
    Push({"--tags"});
  }

  void Push(std::vector<std::string> what) {
    std::vector<std::string> args = {"push", "--quiet", hub_.RepoDir("octo", "alpha")};
    args.insert(args.end(), what.begin(), what.end());
    MustGit(work_->dir(), args);
  }
  // Runs a plain backup after the source moved on.
  Outcome RunAfterPush(const std::string& pushed_at) {
    hub_.SetPushedAt("octo", "alpha", pushed_at);
    return Worker({"run"});
  }

  static std::string Refs(const std::string& repository) {
    return MustGit(repository, {"for-each-ref", "--format=%(objectname) %(refname)"});
  }
  std::string Source() const { return Refs(hub_.RepoDir("octo", "alpha")); }
  // octo/alpha restored into a fresh directory named to.
  std::string Restored(const std::string& to, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"restore", "--to", (dir_ / to).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.emplace_back("octo/alpha");
    const Outcome restored = Worker(args);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    return Refs((dir_ / to / "octo" / "alpha.git").string());
  }
  fs::path Archive(const std::string& name) const { return dir_ / "archives" / name; }

  // A first backup, then a change stored as an increment of it; the refs of
  // the first.
  std::string BackUpAndIncrement() {
    EXPECT_EQ(Worker({"run"}).status, 0);
    const std::string first = Source();
    work_->Commit({{"two.txt", "two\n"}}, "two");
    Push({"HEAD:main"});
    EXPECT_EQ(RunAfterPush("2026-03-02T00:00:00Z").status, 0);
    EXPECT_TRUE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));
    return first;
  }

  std::optional<stw::testing::GitRepo> work_;
};

class ChainsInEverySinkTest : public ChainsTest, public ::testing::WithParamInterface<SinkKind> {
 protected:
  void SetUp() override {
    ChainsTest::SetUp();
    settings_ = sink_.Settings();
  }

  SinkUnderTest sink_{GetParam(), dir_};
};

TEST_P(ChainsInEverySinkTest, EveryChangeIsAnIncrementAndRestoresExactly) {
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(Restored("r0"), Source());

  // New commits, a new branch and an annotated tag.
  work_->Commit({{"one.txt", "one\n"}}, "one");
  work_->Tag("v2", true);
  work_->Branch("feature");
  Push({"--all"});
  Push({"--tags"});
  const Outcome second = RunAfterPush("2026-03-02T00:00:00Z");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr(R"("msg":"Increment stored")")) << second.err;
  EXPECT_THAT(second.err, HasSubstr(R"("key":"octo__alpha.bundle.inc-0001")")) << second.err;
  EXPECT_EQ(Restored("r1"), Source());

  // History rewritten: main replaced by another commit, a branch and a tag
  // deleted.
  MustGit(work_->dir(), {"reset", "--quiet", "--hard", "HEAD~1"});
  work_->Commit({{"other.txt", "other\n"}}, "rewritten");
  Push({"--force", "HEAD:main"});
  MustGit(hub_.RepoDir("octo", "alpha"), {"branch", "-D", "feature"});
  MustGit(hub_.RepoDir("octo", "alpha"), {"tag", "-d", "v2"});
  const Outcome third = RunAfterPush("2026-03-03T00:00:00Z");
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(third.err, HasSubstr(R"("key":"octo__alpha.bundle.inc-0002")")) << third.err;
  EXPECT_EQ(Restored("r2"), Source());

  // A tag deleted and nothing else: no new archive, and still an exact
  // restore.
  MustGit(hub_.RepoDir("octo", "alpha"), {"tag", "-d", "v1"});
  const Outcome fourth = RunAfterPush("2026-03-04T00:00:00Z");
  ASSERT_EQ(fourth.status, 0) << fourth.err;
  EXPECT_THAT(fourth.err, HasSubstr(R"("msg":"Refs changed; the chain records them")"))
      << fourth.err;
  EXPECT_THAT(fourth.err, Not(HasSubstr("inc-0003")));
  EXPECT_EQ(Restored("r3"), Source());
  EXPECT_THAT(Source(), Not(HasSubstr("refs/tags/v1")));

  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out,
              HasSubstr("octo__alpha.bundle.inc-0002  current: full archive and 2 increments"))
      << verified.out;
  const Outcome unchanged = Worker({"run", "--dry-run"});
  EXPECT_THAT(unchanged.out, HasSubstr("\nRepositories to back up: 0,")) << unchanged.out;
}

// A new machine with the sink and the settings only: with no state file,
// restore and verify read the records stored beside the archives, and each
// repository comes back as the source is after a push, a force push and a
// change of refs alone, which stores no archive.
TEST_P(ChainsInEverySinkTest, TheSinkAloneRestoresEveryRepositoryWithoutTheStateFile) {
  settings_.emplace_back("BACKUP_CACHE=true");
  ASSERT_EQ(Worker({"run"}).status, 0);
  work_->Commit({{"one.txt", "one\n"}}, "one");
  work_->Branch("feature");
  Push({"--all"});
  const Outcome pushed = RunAfterPush("2026-03-02T00:00:00Z");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  ASSERT_THAT(pushed.err, HasSubstr(R"("msg":"Increment stored")")) << pushed.err;
  MustGit(work_->dir(), {"reset", "--quiet", "--hard", "HEAD~1"});
  work_->Commit({{"other.txt", "other\n"}}, "rewritten");
  Push({"--force", "HEAD:main"});
  ASSERT_EQ(RunAfterPush("2026-03-03T00:00:00Z").status, 0);
  MustGit(hub_.RepoDir("octo", "alpha"), {"tag", "-d", "v1"});
  const Outcome refs_only = RunAfterPush("2026-03-04T00:00:00Z");
  ASSERT_EQ(refs_only.status, 0) << refs_only.err;
  ASSERT_THAT(refs_only.err, HasSubstr(R"("msg":"Refs changed; the chain records them")"));
  const Outcome unchanged = Worker({"run"});
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;

  fs::remove(dir_ / "app.db");
  fs::remove_all(dir_ / "mirrors");
  sink_.CloneAfresh();
  const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string()});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr("[INFO] the state file " + (dir_ / "app.db").string() +
                                      " does not exist: reading the records stored in the sink"));
  for (const char* name : {"alpha", "beta"}) {
    const std::string source = hub_.RepoDir("octo", name);
    const std::string copy = (dir_ / "restored" / "octo" / (std::string(name) + ".git")).string();
    EXPECT_EQ(Refs(copy), Refs(source)) << name;
    EXPECT_EQ(MustGit(copy, {"symbolic-ref", "HEAD"}), MustGit(source, {"symbolic-ref", "HEAD"}))
        << name;
  }
  EXPECT_THAT(Refs((dir_ / "restored" / "octo" / "alpha.git").string()),
              Not(HasSubstr("refs/tags/v1")));
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("reading the records stored in the sink"));
  EXPECT_THAT(verified.out,
              HasSubstr("octo__alpha.bundle.inc-0002  current: full archive and 2 increments"))
      << verified.out;
  EXPECT_FALSE(fs::exists(dir_ / "app.db"));
}

INSTANTIATE_TEST_SUITE_P(Sinks, ChainsInEverySinkTest,
                         ::testing::Values(SinkKind::kLocal, SinkKind::kGit, SinkKind::kS3),
                         SinkName);

// Every file of a directory with its size and change time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Files(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = {entry.file_size(), entry.last_write_time()};
  return files;
}

// A sink written before records were kept: the first run after the
// upgrade stores the records of what it holds, once and nothing else, and
// from then on the sink restores without the state file.
TEST_F(ChainsTest, AnUpgradedSinkStoresItsRecordsOnceAndThenRestoresAlone) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  MustGit(hub_.RepoDir("octo", "alpha"), {"tag", "-d", "v1"});
  ASSERT_EQ(RunAfterPush("2026-03-02T00:00:00Z").status, 0);
  for (const auto& [name, file] : Files(dir_ / "archives")) {
    if (name.find(".record") != std::string::npos) fs::remove(dir_ / "archives" / name);
  }
  const auto before = Files(dir_ / "archives");

  const Outcome upgraded = Worker({"run"});
  ASSERT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_THAT(upgraded.err,
              HasSubstr(R"("msg":"Records stored beside the archives stored before, so that the )"
                        R"(sink alone restores them","service":"stowline-worker","count":2})"))
      << upgraded.err;
  EXPECT_THAT(upgraded.err, Not(HasSubstr("Archive stored")));
  auto after = Files(dir_ / "archives");
  for (const auto& [name, file] : before) EXPECT_EQ(after.at(name), file) << name;
  EXPECT_TRUE(after.contains("octo__alpha.bundle.record"));
  EXPECT_TRUE(after.contains("stowline.records"));

  // An unchanged run writes nothing.
  ASSERT_EQ(Worker({"run"}).status, 0);
  EXPECT_EQ(Files(dir_ / "archives"), after);

  const std::string source = Source();
  fs::remove(dir_ / "app.db");
  fs::remove_all(dir_ / "mirrors");
  EXPECT_EQ(Restored("restored"), source);
  EXPECT_THAT(source, Not(HasSubstr("refs/tags/v1")));
}

TEST_F(ChainsTest, ADamagedIncrementIsReportedRefusedAndReplaced) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  PushChange("alpha", "two\n", "2026-03-02T00:00:00Z");
  ASSERT_EQ(Worker({"run"}).status, 0);
  const std::string before = Source();
  ASSERT_TRUE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));
  {
    std::fstream increment(Archive("octo__alpha.bundle.inc-0001"),
                           std::ios::in | std::ios::out | std::ios::binary);
    increment.seekp(60);
    increment.put('\x7f');
  }
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_THAT(verified.out, HasSubstr("damaged      octo/alpha  octo__alpha.bundle.inc-0001  "
                                      "octo__alpha.bundle.inc-0001: content has SHA-256 "))
      << verified.out;
  const Outcome refused = Worker({"restore", "--to", (dir_ / "out").string(), "octo/alpha"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("damaged     octo/alpha")) << refused.out;
  EXPECT_FALSE(fs::exists(dir_ / "out" / "octo" / "alpha.git"));

  // The next run finds it, says so, and starts a new chain.
  const Outcome next = Worker({"run"});
  EXPECT_EQ(next.status, 1) << next.err;
  EXPECT_THAT(next.err, HasSubstr(R"("msg":"Stored archive is damaged: its content no longer has )"
                                  R"(the SHA-256 recorded when it was stored","service":)"
                                  R"("stowline-worker","repository":"octo/alpha",)"
                                  R"("key":"octo__alpha.bundle.inc-0001")"))
      << next.err;
  EXPECT_THAT(next.err, HasSubstr(R"("msg":"Archive stored")")) << next.err;
  EXPECT_EQ(Worker({"verify", "--only", "octo/alpha"}).status, 0);
  EXPECT_EQ(Restored("restored"), before);
}

TEST_F(ChainsTest, ALargeChangeStartsANewChainAndTheOldOneStaysThePreviousGeneration) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  // Incompressible, and larger than half the full bundle.
  work_->Commit({{"large.bin", crypto::RandomHex(64 * 1024)}}, "large");
  Push({"HEAD:main"});
  ASSERT_EQ(RunAfterPush("2026-03-02T00:00:00Z").status, 0);
  ASSERT_TRUE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));
  const std::string chained = Source();

  // The increments passed half the full bundle: the next change is whole.
  work_->Commit({{"small.txt", "small\n"}}, "small");
  Push({"HEAD:main"});
  const Outcome whole = RunAfterPush("2026-03-03T00:00:00Z");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_THAT(whole.err, HasSubstr(R"("msg":"Archive stored")")) << whole.err;
  EXPECT_TRUE(fs::exists(Archive("octo__alpha.bundle.prev")));
  EXPECT_TRUE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));  // the previous generation's
  EXPECT_EQ(Restored("current"), Source());
  EXPECT_EQ(Restored("previous", {"--generation", "prev"}), chained);
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(
      verified.out,
      HasSubstr("octo__alpha.bundle.inc-0001  previous generation: full archive and 1 increment"))
      << verified.out;
  const std::string restarted = Source();

  // The next increment follows the old numbers; the old chain and the full
  // bundle before the new one are no generation any more.
  work_->Commit({{"small.txt", "smaller\n"}}, "smaller");
  Push({"HEAD:main"});
  const Outcome next = RunAfterPush("2026-03-04T00:00:00Z");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(fs::exists(Archive("octo__alpha.bundle.inc-0002")));
  EXPECT_FALSE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));
  EXPECT_FALSE(fs::exists(Archive("octo__alpha.bundle.prev")));
  EXPECT_EQ(Restored("latest"), Source());
  EXPECT_EQ(Restored("before-latest", {"--generation", "prev"}), restarted);
}

TEST_F(ChainsTest, AMirrorRemovedOrCacheTurnedOffStillLeavesAWholeHistory) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  // A new mirror does not hold what the chain's refs named before a force
  // push: the increment carries more, and still restores.
  MustGit(work_->dir(), {"commit", "--quiet", "--amend", "-m", "amended"});
  Push({"--force", "HEAD:main"});
  fs::remove_all(dir_ / "mirrors" / "octo__alpha.git");
  ASSERT_EQ(RunAfterPush("2026-03-02T00:00:00Z").status, 0);
  EXPECT_TRUE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));
  EXPECT_EQ(Restored("increment"), Source());

  // Without the cache an archive is whole again, and the chain goes.
  PushChange("alpha", "later\n", "2026-03-03T00:00:00Z");
  const Outcome off = Worker({"run"}, {"BACKUP_CACHE=false"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_THAT(off.err, HasSubstr(R"("msg":"Archive stored")")) << off.err;
  EXPECT_EQ(Restored("whole"), Source());
  PushChange("alpha", "again\n", "2026-03-04T00:00:00Z");
  ASSERT_EQ(Worker({"run"}, {"BACKUP_CACHE=false"}).status, 0);
  EXPECT_FALSE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

TEST_F(ChainsTest, ALostChecksumKeepsThePreviousGenerationWithTheDigestItsChainRecords) {
  const std::string first = BackUpAndIncrement();
  const std::string second = Source();

  // The sink lost the full bundle's checksum: the next run stores it whole
  // again, and the generation before the last change is still the one the
  // chain's own digest checks.
  ASSERT_TRUE(fs::remove(Archive("octo__alpha.bundle.sha256")));
  const Outcome next = Worker({"run"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr(R"("msg":"Archive stored")")) << next.err;
  EXPECT_EQ(Restored("current"), second);
  EXPECT_EQ(Restored("previous", {"--generation", "prev"}), first);
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, Not(HasSubstr("no SHA-256"))) << verified.out;
}

TEST_F(ChainsTest, AForcedRunOverUnchangedContentKeepsThePreviousGeneration) {
  const std::string first = BackUpAndIncrement();
  const std::string second = Source();

  // Forced twice over the same content: made and checked again each time,
  // and the history before the last change stays restorable.
  for (int i = 0; i < 2; ++i) {
    const Outcome forced = Worker({"run", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_THAT(forced.err, HasSubstr(R"("msg":"Archive made again and checked; its content is )"
                                      R"(unchanged and the stored one intact, so it is kept")"))
        << forced.err;
    EXPECT_EQ(Restored("current" + std::to_string(i)), second);
    EXPECT_EQ(Restored("previous" + std::to_string(i), {"--generation", "prev"}), first);
  }
  EXPECT_EQ(Worker({"verify"}).status, 0);

  // Still the repair: a damaged stored archive is found and made again.
  {
    std::fstream full(Archive("octo__alpha.bundle"),
                      std::ios::in | std::ios::out | std::ios::binary);
    full.seekp(60);
    full.put('\x7f');
  }
  const Outcome repaired = Worker({"run", "--force"});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_THAT(repaired.err, HasSubstr("Stored archive is damaged")) << repaired.err;
  EXPECT_THAT(repaired.err, HasSubstr(R"("msg":"Archive stored")")) << repaired.err;
  EXPECT_EQ(Worker({"verify", "--only", "octo/alpha"}).status, 0);
  EXPECT_EQ(Restored("repaired"), second);
}

TEST_F(ChainsTest, AStateFileOfANewerWorkerIsRefusedByEveryCommand) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  Sql("PRAGMA user_version = 99");
  const std::vector<std::vector<std::string>> commands = {
      {"run"},
      {"run", "--dry-run"},
      {"verify"},
      {"restore", "--to", (dir_ / "out").string(), "octo/alpha"}};
  for (const auto& command : commands) {
    const Outcome refused = Worker(command);
    EXPECT_EQ(refused.status, 1) << command[0] << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("was written by a newer worker (state schema version 99; "
                                       "this worker reads version 2 and older)"))
        << command[0] << refused.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out" / "octo" / "alpha.git"));
  EXPECT_EQ(Sql("PRAGMA user_version"), "99\n");
}

TEST_F(ChainsTest, AChainOfAnotherFullArchiveIsDistrusted) {
  BackUpAndIncrement();

  // Another writer (a worker that knows no chains) stores a whole bundle of
  // a later push and records it in the row, leaving the chain as it was.
  work_->Commit({{"three.txt", "three\n"}}, "three");
  Push({"HEAD:main"});
  hub_.SetPushedAt("octo", "alpha", "2026-03-03T00:00:00Z");
  const fs::path whole = dir_ / "whole.bundle";
  MustGit(hub_.RepoDir("octo", "alpha"), {"bundle", "create", whole.string(), "--all"});
  const std::string digest = crypto::Sha256Hex(stw::testing::ReadFile(whole));
  fs::copy_file(whole, Archive("octo__alpha.bundle"), fs::copy_options::overwrite_existing);
  std::ofstream(Archive("octo__alpha.bundle.sha256")) << digest << "  octo__alpha.bundle\n";
  Sql("UPDATE worker_repo_state SET archive_sha256 = '" + digest +
      "', archive_size_bytes = " + std::to_string(fs::file_size(whole)) +
      ", pushed_at = '2026-03-03T00:00:00Z' WHERE repo_full_name = 'octo/alpha'");

  const Outcome verified = Worker({"verify", "--only", "octo/alpha"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("its recorded chain of increments is stale")) << verified.out;
  EXPECT_EQ(Restored("whole"), Source());
  const Outcome dry = Worker({"run", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("its recorded chain of increments is stale")) << dry.out;
  const Outcome next = Worker({"run"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr(R"("msg":"Archive stored")")) << next.err;
  EXPECT_FALSE(fs::exists(Archive("octo__alpha.bundle.inc-0001")));
  EXPECT_EQ(Restored("next"), Source());
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

TEST_F(ChainsTest, VerifyAndRestoreNameWhatEachArchiveIs) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  // No previous generation yet: its line names where it would be.
  const Outcome none =
      Worker({"restore", "--to", (dir_ / "none").string(), "--generation", "prev", "octo/alpha"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("missing     octo/alpha  octo__alpha.bundle.prev  ")) << none.out;

  work_->Commit({{"two.txt", "two\n"}}, "two");
  Push({"HEAD:main"});
  ASSERT_EQ(RunAfterPush("2026-03-02T00:00:00Z").status, 0);
  const Outcome verified = Worker({"verify", "--only", "octo/alpha"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_THAT(verified.out,
              HasSubstr("octo__alpha.bundle.inc-0001  current: full archive and 1 increment\n"))
      << verified.out;
  EXPECT_THAT(verified.out, HasSubstr("octo__alpha.bundle           previous generation\n"))
      << verified.out;

  // A damaged full bundle: both lines name it, and the generation it alone
  // holds is one nothing makes again.
  {
    std::fstream full(Archive("octo__alpha.bundle"),
                      std::ios::in | std::ios::out | std::ios::binary);
    full.seekp(60);
    full.put('\x7f');
  }
  const Outcome damaged = Worker({"verify", "--only", "octo/alpha"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_THAT(damaged.out, HasSubstr("damaged      octo/alpha  octo__alpha.bundle.inc-0001  "
                                     "octo__alpha.bundle: content has SHA-256 "))
      << damaged.out;
  EXPECT_THAT(damaged.out, HasSubstr("A previous generation cannot be made again")) << damaged.out;
}

}  // namespace
}  // namespace stw::e2e
