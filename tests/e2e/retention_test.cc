// Generations kept by a retention policy, by the built program: each
// archive stored becomes a generation named by its time; once a run has
// gone without a failure the generations no rule keeps are removed (never
// what a kept one still reads), however long ago the last run was; and each
// kept generation restores as the source was then, from a chain of
// increments or from whole archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>

#include "platform/crypto/crypto.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"
#include "tests/support/s3_server.h"

namespace stw::e2e {
namespace {

using stw::testing::MustGit;
using ::testing::HasSubstr;
using ::testing::Not;

struct Case {
  bool chains;  // kept mirrors make each change an increment of one chain
  bool s3;      // else the local sink
};

class RetentionTest : public LocalBackupTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    if (GetParam().s3) {
      store_.emplace(stw::testing::S3Server::Kind::kBehaviour, (dir_ / "store").string(),
                     std::vector<std::string>{"backups"});
      settings_ = stw::testing::WorkerSettings(*store_);
    }
    settings_.emplace_back("BACKUP_KEEP_DAILY=2");
    settings_.emplace_back("BACKUP_KEEP_MONTHLY=3");
    // Without mirrors every generation is a whole archive of its own.
    if (!GetParam().chains) settings_.emplace_back("BACKUP_CACHE=false");
    // Large enough that small changes stay increments of one chain.
    stw::testing::GitRepo work((dir_ / "work" / "alpha").string());
    work.Commit({{"data.bin", crypto::RandomHex(32 * 1024)}}, "data");
    MustGit(work.dir(), {"push", "--quiet", hub_.RepoDir("octo", "alpha"), "HEAD:main"});
  }

  // The times of octo/alpha's kept generations, oldest first.
  std::vector<std::string> Times() const {
    std::vector<std::string> times;
    const std::string text =
        Sql("SELECT generations FROM worker_repo_generations WHERE repo_full_name = 'octo/alpha'");
    static const std::regex header("(^|\n)generation ([^\n]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), header), end; it != end; ++it)
      times.push_back((*it)[2]);
    return times;
  }

  // Dates the newest kept generation of octo/alpha as if its run had been
  // at time.
  void Redate(const std::string& time) {
    const std::vector<std::string> times = Times();
    ASSERT_FALSE(times.empty());
    Sql("UPDATE worker_repo_generations SET generations = replace(generations, 'generation " +
        times.back() + "', 'generation " + time + "') WHERE repo_full_name = 'octo/alpha'");
    refs_[time] = refs_.at(times.back());
    refs_.erase(times.back());
  }

  // Changes octo/alpha and backs it up; remembers its refs under the time
  // its generation gets.
  void ChangeAndRun(const std::string& content, int status = 0) {
    PushChange("alpha", content, "2026-04-0" + std::to_string(++pushes_) + "T00:00:00Z");
    const Outcome run = Worker({"run"});
    ASSERT_EQ(run.status, status) << run.err;
    refs_[Times().back()] = Refs(hub_.RepoDir("octo", "alpha"));
  }

  static std::string Refs(const std::string& repository) {
    return MustGit(repository, {"for-each-ref", "--format=%(objectname) %(refname)"});
  }
  // The archives stored for octo/alpha, by key.
  std::vector<std::string> Stored() const {
    std::vector<std::string> keys;
    // The S3 server keeps an object as files named after its key.
    const std::string object = "._S3rver_object";
    for (const auto& entry : fs::recursive_directory_iterator(
             GetParam().s3 ? dir_ / "store" / "backups" : dir_ / "archives")) {
      std::string name = entry.path().filename().string();
      if (GetParam().s3) {
        if (!name.ends_with(object)) continue;
        name.resize(name.size() - object.size());
      }
      if (name.starts_with("octo__alpha.") && !name.ends_with(".sha256")) keys.push_back(name);
    }
    return keys;
  }
  // The whole archives stored for octo/alpha's kept generations.
  size_t KeptArchives() const {
    const std::vector<std::string> keys = Stored();
    return static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [](const std::string& k) {
      return k.starts_with("octo__alpha.bundle.gen-");
    }));
  }

  std::optional<stw::testing::S3Server> store_;
  std::map<std::string, std::string> refs_;  // by generation time
  int pushes_ = 0;
};

TEST_P(RetentionTest, TheRulesKeepTheirGenerationsAndEachRestores) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  refs_[Times().back()] = Refs(hub_.RepoDir("octo", "alpha"));
  Redate("2020-01-10T02:00:00Z");
  ChangeAndRun("b");
  Redate("2020-01-11T02:00:00Z");
  ChangeAndRun("c");
  // Daily 2 and monthly 3 keep now and 01-11: 01-10 went.
  ASSERT_EQ(Times().size(), 2u);
  EXPECT_EQ(Times()[0], "2020-01-11T02:00:00Z");
  Redate("2020-02-05T02:00:00Z");
  ChangeAndRun("d");
  // Daily 2: now and 02-05; monthly 3: now, February, January's newest.
  std::vector<std::string> kept = Times();
  ASSERT_EQ(kept.size(), 3u) << Sql("SELECT generations FROM worker_repo_generations");
  EXPECT_EQ(kept[0], "2020-01-11T02:00:00Z");
  EXPECT_EQ(kept[1], "2020-02-05T02:00:00Z");
  // Whole archives are one per generation, the removed one's gone; a chain
  // keeps its one full bundle, which 01-10 stored and 01-11 still reads.
  EXPECT_EQ(KeptArchives(), GetParam().chains ? 1u : 3u);

  // Every kept generation restores as the source was.
  const Outcome listed = Worker({"restore", "--list", "octo/alpha"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_THAT(listed.out, HasSubstr(kept[i])) << listed.out;
    const std::string to = (dir_ / ("at" + std::to_string(i))).string();
    const Outcome restored = Worker({"restore", "--generation", kept[i], "--to", to, "octo/alpha"});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(Refs(to + "/octo/alpha.git"), refs_.at(kept[i])) << kept[i];
  }
  EXPECT_THAT(listed.out, Not(HasSubstr("2020-01-10")));
  // verify reads every kept generation back too.
  const Outcome verified = Worker({"verify", "--only", "octo/alpha"});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  for (const auto& time : kept) EXPECT_THAT(verified.out, HasSubstr("generation " + time));

  // Years without a run remove nothing: the windows start at the newest
  // generation.
  Redate("2020-02-06T02:00:00Z");
  ASSERT_EQ(Worker({"run"}).status, 0);
  EXPECT_EQ(Times().size(), 3u);

  // A run with a failure removes nothing; the next clean one does.
  hub_.AddFault("/octo/beta.git/", fakehub::Fault{500});
  PushChange("beta", "broken", "2026-04-09T00:00:00Z");
  ChangeAndRun("e", 1);  // alpha is stored; beta fails
  EXPECT_EQ(Times().size(), 4u);
  hub_.ClearFaults();
  const Outcome dry = Worker({"run", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("2020-02-05T02:00:00Z  "));
  EXPECT_THAT(dry.out, HasSubstr("to remove"));
  ASSERT_EQ(Worker({"run"}).status, 0);
  kept = Times();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], "2020-01-11T02:00:00Z");
  EXPECT_EQ(kept[1], "2020-02-06T02:00:00Z");

  // With the policy turned off its generations stay whole: a new chain
  // and the increments after it retire nothing they read.
  const std::vector<std::string> with_policy = settings_;
  std::erase_if(settings_, [](const std::string& s) { return s.starts_with("BACKUP_KEEP_"); });
  PushChange("alpha", "f", "2026-04-10T00:00:00Z");
  ASSERT_EQ(Worker({"run", "--force"}).status, 0);
  PushChange("alpha", "g", "2026-04-11T00:00:00Z");
  ASSERT_EQ(Worker({"run"}).status, 0);
  kept = Times();
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string to = (dir_ / ("off" + std::to_string(i))).string();
    const Outcome restored = Worker({"restore", "--generation", kept[i], "--to", to, "octo/alpha"});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(Refs(to + "/octo/alpha.git"), refs_.at(kept[i])) << kept[i];
  }
  settings_ = with_policy;

  // A change of format keeps each generation's own: a bundle kept from
  // before still restores as one.
  Redate("2020-02-07T02:00:00Z");
  const Outcome tarball = Worker({"run"}, {"BACKUP_FORMAT=tarball"});
  ASSERT_EQ(tarball.status, 0) << tarball.err;
  // Daily 2 keeps the tarball and 02-07, monthly 3 February's newest and
  // January's: 02-06 went.
  ASSERT_EQ(Times().size(), 3u);
  EXPECT_EQ(Times()[0], kept[0]);
  EXPECT_EQ(Times()[1], "2020-02-07T02:00:00Z");
  const std::string old_bundle = (dir_ / "old-bundle").string();
  const Outcome older =
      Worker({"restore", "--generation", kept[0], "--to", old_bundle, "octo/alpha"},
             {"BACKUP_FORMAT=tarball"});
  ASSERT_EQ(older.status, 0) << older.out << older.err;
  EXPECT_EQ(Refs(old_bundle + "/octo/alpha.git"), refs_.at(kept[0]));
  const std::string newest = (dir_ / "newest").string();
  const Outcome tree =
      Worker({"restore", "--generation", Times().back(), "--to", newest, "octo/alpha"},
             {"BACKUP_FORMAT=tarball"});
  ASSERT_EQ(tree.status, 0) << tree.out << tree.err;
  EXPECT_TRUE(fs::exists(fs::path(newest) / "octo" / "alpha" / "README.md"));

  // A repository pruned takes every generation with it.
  hub_.RemoveRepo("octo", "alpha");
  const std::vector<std::string> prune = {"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"};
  ASSERT_EQ(Worker({"run"}, prune).status, 0);
  const Outcome pruned = Worker({"run"}, prune);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("Archive pruned"));
  EXPECT_TRUE(Stored().empty()) << Stored().front();
  EXPECT_EQ(Times().size(), 0u);
}

TEST_F(LocalBackupTest, WithoutAPolicyNoGenerationIsKept) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  PushChange("alpha", "b", "2026-04-01T00:00:00Z");
  ASSERT_EQ(Worker({"run"}).status, 0);
  for (const auto& entry : fs::directory_iterator(dir_ / "archives"))
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".gen-")));
  const std::string tables = Sql(".tables");
  EXPECT_THAT(tables, HasSubstr("worker_repo_state"));
  EXPECT_THAT(tables, Not(HasSubstr("generations")));
  EXPECT_THAT(Worker({"run", "--dry-run"}).out, Not(HasSubstr("Generations")));
  const Outcome listed = Worker({"restore", "--list", "octo/alpha"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("octo/alpha  prev"));
}

// With a policy the policy decides what is kept: the local sink's previous
// generation of a whole archive stays while it is a generation the policy
// keeps (a link to it, which costs nothing), and goes with the generation
// it holds once the policy drops that.
TEST_F(LocalBackupTest, ThePreviousGenerationGoesWithTheGenerationThePolicyDrops) {
  settings_.emplace_back("BACKUP_CACHE=false");
  const fs::path prev = dir_ / "archives" / "octo__alpha.bundle.prev";
  ASSERT_EQ(Worker({"run"}, {"BACKUP_KEEP_LAST=2"}).status, 0);
  PushChange("alpha", "b", "2026-04-01T00:00:00Z");
  ASSERT_EQ(Worker({"run"}, {"BACKUP_KEEP_LAST=2"}).status, 0);
  EXPECT_TRUE(fs::exists(prev));  // the first generation, which the policy keeps

  PushChange("alpha", "c", "2026-04-02T00:00:00Z");
  const Outcome run = Worker({"run"}, {"BACKUP_KEEP_LAST=1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(prev));  // the second generation, which it dropped
  EXPECT_FALSE(fs::exists(prev.string() + ".sha256"));
  EXPECT_THAT(run.err, HasSubstr("octo__alpha.bundle.prev"));
  const Outcome listed = Worker({"restore", "--list", "octo/alpha"}, {"BACKUP_KEEP_LAST=1"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, Not(HasSubstr("octo/alpha  prev")));
  const Outcome verified = Worker({"verify"}, {"BACKUP_KEEP_LAST=1"});
  EXPECT_EQ(verified.status, 0) << verified.out;
}

INSTANTIATE_TEST_SUITE_P(Sinks, RetentionTest,
                         ::testing::Values(Case{true, false}, Case{false, false}, Case{true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.s3 ? "S3" : "Local") +
                                  (info.param.chains ? "Increments" : "WholeArchives");
                         });

}  // namespace
}  // namespace stw::e2e
