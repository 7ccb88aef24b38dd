// restore by the built program: repositories with several branches and tags
// backed up into each sink and brought back, every ref compared with the
// source; damaged archives, existing targets, bad names and the previous
// generation.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/s3_server.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using stw::testing::MustGit;

std::string Refs(const std::string& repo) {
  return MustGit(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
}

class RestoreTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    // alpha gets a second branch and two tags.
    stw::testing::GitRepo work((dir_ / "work/alpha").string());
    work.Tag("v1", true);
    work.Branch("feature");
    MustGit(work.dir(), {"checkout", "--quiet", "feature"});
    work.Commit({{"feature.txt", "new\n"}}, "feature work");
    work.Tag("v2-light", false);
    MustGit(work.dir(), {"checkout", "--quiet", "main"});
    MustGit(work.dir(), {"push", "--quiet", hub_.RepoDir("octo", "alpha"), "--all"});
    MustGit(work.dir(), {"push", "--quiet", hub_.RepoDir("octo", "alpha"), "--tags"});
  }

  std::string To(const std::string& name) const { return (dir_ / name).string(); }
};

TEST_F(RestoreTest, EveryRefComesBackFromTheLocalSink) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  const Outcome dry = Worker({"restore", "--to", To("dry"), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("would       octo/alpha  octo__alpha.bundle  " + To("dry") +
                                 "/octo/alpha.git ("))
      << dry.out;
  EXPECT_FALSE(fs::exists(To("dry")));

  const Outcome restored = Worker({"restore", "--to", To("restored")});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  for (const char* name : {"alpha", "beta"}) {
    const std::string repo = To("restored") + "/octo/" + name + ".git";
    EXPECT_EQ(Refs(repo), Refs(hub_.RepoDir("octo", name))) << name;
    EXPECT_EQ(MustGit(repo, {"remote"}), "");  // points nowhere
    EXPECT_EQ(MustGit(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(MustGit(repo, {"fsck", "--no-progress"}), "");
  }
  EXPECT_THAT(restored.out, HasSubstr("restored    octo/beta   octo__beta.bundle   " +
                                      To("restored") + "/octo/beta.git\n"))
      << restored.out;
  EXPECT_THAT(restored.out, HasSubstr("\nRestored 2 of 2 repositories ("));
  EXPECT_THAT(restored.out, HasSubstr("  git -C " + To("restored") +
                                      "/octo/alpha.git push --mirror <new remote URL>\n"))
      << restored.out;

  // An existing repository is left alone, unless --force replaces it.
  const Outcome again = Worker({"restore", "--to", To("restored"), "octo/Alpha"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.out, HasSubstr("exists      octo/alpha")) << again.out;
  MustGit(To("restored") + "/octo/alpha.git", {"update-ref", "-d", "refs/heads/feature"});
  const Outcome forced = Worker({"restore", "--to", To("restored"), "--force", "octo/alpha"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_EQ(Refs(To("restored") + "/octo/alpha.git"), Refs(hub_.RepoDir("octo", "alpha")));
  for (const auto& entry : fs::directory_iterator(To("restored") + "/octo"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".~stw-")) << entry.path();

  // The previous generation holds the history before the last backup.
  const std::string before = Refs(hub_.RepoDir("octo", "alpha"));
  PushChange("alpha", "later\n", "2026-04-01T00:00:00Z");
  ASSERT_EQ(Worker({"run"}).status, 0);
  const Outcome previous =
      Worker({"restore", "--to", To("previous"), "--generation", "prev", "octo/alpha"});
  ASSERT_EQ(previous.status, 0) << previous.out << previous.err;
  EXPECT_EQ(Refs(To("previous") + "/octo/alpha.git"), before);
  EXPECT_NE(Refs(To("previous") + "/octo/alpha.git"), Refs(hub_.RepoDir("octo", "alpha")));
}

// Several branches at HEAD's commit: the clone of a bundle would guess the
// first of them; the default branch recorded with the archive is HEAD, and
// an archive recorded without one keeps the guess.
TEST_F(RestoreTest, TheDefaultBranchComesBackAsHead) {
  fakehub::RepoMeta meta;
  meta.owner = "octo";
  meta.name = "gamma";
  meta.default_branch = "develop";
  meta.pushed_at = "2026-03-01T00:00:00Z";
  stw::testing::GitRepo work =
      stw::testing::ServeRepo(hub_, (dir_ / "work/gamma").string(), meta, {{"a.txt", "a\n"}});
  for (const char* branch : {"archive", "develop"}) work.Branch(branch);
  const std::string bare = hub_.RepoDir("octo", "gamma");
  MustGit(work.dir(), {"push", "--quiet", bare, "--all"});
  MustGit(bare, {"symbolic-ref", "HEAD", "refs/heads/develop"});
  ASSERT_EQ(Worker({"run"}).status, 0);

  const Outcome restored = Worker({"restore", "--to", To("restored"), "octo/gamma"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  const std::string repo = To("restored") + "/octo/gamma.git";
  EXPECT_EQ(MustGit(repo, {"symbolic-ref", "HEAD"}), "refs/heads/develop\n");
  EXPECT_EQ(Refs(repo), Refs(bare));

  Sql("DELETE FROM worker_repo_heads");
  const Outcome older = Worker({"restore", "--to", To("older"), "octo/gamma"});
  ASSERT_EQ(older.status, 0) << older.out << older.err;
  // What git itself guesses from the bundle, which is not the default branch.
  MustGit(dir_.str(), {"clone", "--bare", "--quiet",
                       (dir_ / "archives/octo__gamma.bundle").string(), To("guessed.git")});
  const std::string guessed = MustGit(To("guessed.git"), {"symbolic-ref", "HEAD"});
  EXPECT_NE(guessed, "refs/heads/develop\n");
  EXPECT_EQ(MustGit(To("older") + "/octo/gamma.git", {"symbolic-ref", "HEAD"}), guessed);
}

TEST_F(RestoreTest, AKilledRestoreLeavesNothingUnderTheFinalName) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  dir_.Script("slow-bin/git",
              "for a in \"$@\"; do [ \"$a\" = clone ] && touch \"$STW_TEST_CLONING\" && sleep 2; "
              "done\n/usr/bin/git \"$@\"; s=$?\n"
              "for a in \"$@\"; do [ \"$a\" = clone ] && touch \"$STW_TEST_CLONING.done\"; done\n"
              "exit $s");
  std::atomic<int> pid = 0;
  std::thread restore([&] {
    Worker({"restore", "--to", To("out"), "octo/alpha"},
           {"PATH=" + (dir_ / "slow-bin").string() + ":" + getenv("PATH"),
            "STW_TEST_CLONING=" + (dir_ / "cloning").string()},
           [&](int p) { pid = p; });
  });
  for (int i = 0; i < 600 && !fs::exists(dir_ / "cloning"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(dir_ / "cloning"));
  ::kill(pid, SIGKILL);
  restore.join();
  // The orphaned clone finishes.
  for (int i = 0; i < 600 && !fs::exists(dir_ / "cloning.done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(dir_ / "cloning.done"));
  EXPECT_FALSE(fs::exists(To("out") + "/octo/alpha.git"));
  for (const auto& entry : fs::directory_iterator(To("out") + "/octo"))
    EXPECT_TRUE(entry.path().filename().string().starts_with(".~stw-restore-alpha.git-"))
        << entry.path();
}

TEST_F(RestoreTest, ATarballBecomesItsFiles) {
  ASSERT_EQ(Worker({"run"}, {"BACKUP_FORMAT=tarball"}).status, 0);
  const Outcome restored = Worker({"restore", "--to", To("files")}, {"BACKUP_FORMAT=tarball"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(stw::testing::ReadFile(To("files") + "/octo/beta/README.md"), "# beta\n");
  EXPECT_EQ(stw::testing::ReadFile(To("files") + "/octo/alpha/README.md"), "# alpha\n");
  EXPECT_FALSE(fs::exists(To("files") + "/octo/alpha/feature.txt"));  // the default branch only
}

TEST_F(RestoreTest, DamageAndMisuseWriteNothing) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  {
    std::fstream bundle(dir_ / "archives/octo__beta.bundle",
                        std::ios::in | std::ios::out | std::ios::binary);
    bundle.seekp(40);
    bundle.put('\x7f');
  }
  const Outcome damaged = Worker({"restore", "--to", To("out"), "octo/beta"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_THAT(damaged.out,
              HasSubstr("damaged     octo/beta   octo__beta.bundle  content has SHA-256 "))
      << damaged.out;
  EXPECT_FALSE(fs::exists(To("out") + "/octo/beta.git"));
  if (fs::exists(To("out") + "/octo")) {
    EXPECT_TRUE(fs::is_empty(To("out") + "/octo"));
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (
      const Case& c : {
          Case{{"restore"}, "usage: restore needs --to DIR\n"},
          Case{{"restore", "--to", To("x"), "octo"}, "usage: want owner/name, got \"octo\"\n"},
          Case{{"restore", "--to", To("x"), "../etc"}, "usage: want owner/name, got \"../etc\"\n"},
          Case{{"restore", "--to", To("x"), "octo/.."},
               "usage: want owner/name, got \"octo/..\"\n"},
          Case{{"restore", "--to", To("x"), "octo/a/b"},
               "usage: want owner/name, got \"octo/a/b\"\n"},
          Case{{"restore", "--to", To("x"), "--", "-x/y"},
               "usage: -x/y: the state records no archive for it\n"},
          Case{{"restore", "--to", To("x"), "octo/nope"},
               "usage: octo/nope: the state records no archive for it\n"},
          Case{
              {"restore", "--to", To("x"), "--generation", "old"},
              "usage: --generation must be current, prev or the time of a kept generation (see --list)\n"},
      }) {
    const Outcome o = Worker(c.args);
    EXPECT_EQ(o.status, 2) << c.args.back();
    EXPECT_THAT(o.err, HasSubstr(c.message)) << o.err;
  }
  EXPECT_FALSE(fs::exists(To("x")));

  // A target that cannot be written.
  dir_.Write("a-file", "");
  const Outcome unwritable = Worker({"restore", "--to", To("a-file") + "/sub", "octo/alpha"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.out, HasSubstr("failed      octo/alpha  octo__alpha.bundle  create "))
      << unwritable.out;
}

// GitHub allows a repository name, and a gist id, to begin with "-": what a
// run backs up comes back, named after "--", and no path below --to is ever
// read as an option.
TEST_F(RestoreTest, NamesBeginningWithADashComeBack) {
  fakehub::RepoMeta meta;
  meta.owner = "octo";
  meta.name = "-dash";
  meta.pushed_at = "2026-03-01T00:00:00Z";
  stw::testing::ServeRepo(hub_, (dir_ / "work/-dash").string(), meta, {{"a.txt", "a\n"}});
  hub_.AddToken("octo-token", "octo");
  hub_.AddGist({"-5ec7", "octo", true, "2026-03-01T00:00:00Z"});
  stw::testing::GitRepo gist((dir_ / "work/gist").string());
  gist.Commit({{"notes.md", "notes\n"}}, "notes");
  MustGit(gist.dir(), {"push", "--quiet", hub_.GistDir("-5ec7"), "HEAD:main"});
  settings_ = {"BACKUP_GISTS=true", "GITHUB_TOKEN_PERSONAL=octo-token"};

  const Outcome run = Worker({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Outcome verified = Worker({"verify"});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  const Outcome named =
      Worker({"restore", "--to", To("named"), "--", "octo/-dash", "octo.gists/-5ec7"});
  ASSERT_EQ(named.status, 0) << named.out << named.err;
  EXPECT_EQ(Refs(To("named") + "/octo/-dash.git"), Refs(hub_.RepoDir("octo", "-dash")));
  EXPECT_EQ(MustGit(To("named") + "/octo.gists/-5ec7.git", {"show", "HEAD:notes.md"}), "notes\n");
  const Outcome all = Worker({"restore", "--to", To("all")});
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(Refs(To("all") + "/octo/-dash.git"), Refs(hub_.RepoDir("octo", "-dash")));
  EXPECT_EQ(MustGit(To("all") + "/octo/-dash.git", {"fsck", "--no-progress"}), "");
  EXPECT_TRUE(fs::exists(To("all") + "/octo.gists/-5ec7.git"));
}

// --to may sit in a folder other local users write to: a level below it
// that another user planted is never written through.
TEST_F(RestoreTest, APlantedLevelBelowTheTargetIsRefused) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  fs::create_directories(To("victim") + "/alpha.git");
  dir_.Write("victim/alpha.git/precious", "keep me");
  fs::create_directories(To("shared/restored"));
  fs::create_symlink(To("victim"), To("shared/restored") + "/octo");
  const Outcome linked =
      Worker({"restore", "--to", To("shared/restored"), "--force", "octo/alpha"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_THAT(linked.out,
              HasSubstr("failed      octo/alpha  octo__alpha.bundle  " + To("shared/restored") +
                        "/octo is a symbolic link; nothing is written through it"))
      << linked.out;
  EXPECT_EQ(stw::testing::ReadFile(To("victim") + "/alpha.git/precious"), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(To("victim")), fs::directory_iterator()), 1);

  if (geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root";
  fs::remove(To("shared/restored") + "/octo");
  fs::create_directories(To("shared/restored") + "/octo");
  ASSERT_EQ(chown((To("shared/restored") + "/octo").c_str(), 65534, 65534), 0);
  const Outcome theirs = Worker({"restore", "--to", To("shared/restored"), "octo/alpha"});
  EXPECT_EQ(theirs.status, 1);
  EXPECT_THAT(theirs.out, HasSubstr("/octo belongs to another user (uid 65534)")) << theirs.out;
  EXPECT_TRUE(fs::is_empty(To("shared/restored") + "/octo"));
}

// Rows the state file holds that name one directory restore only the first;
// a name with a control character cannot forge a line of the table.
TEST_F(RestoreTest, RowsNamingOneDirectoryRestoreOnce) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  const std::string copy =
      "INSERT INTO worker_repo_state (repo_full_name, display_name, private, pushed_at, "
      "archive_format, archive_key, archive_sha256, archive_size_bytes, status, updated_at) "
      "SELECT {}, {}, private, pushed_at, archive_format, archive_key, archive_sha256, "
      "archive_size_bytes, status, updated_at FROM worker_repo_state WHERE repo_full_name = "
      "'octo/alpha';";
  Sql(fmt::format(fmt::runtime(copy), "'octo/alpha-twin'", "'octo/alpha'") +
      fmt::format(fmt::runtime(copy), "'octo/forged'", "'octo/for' || char(10) || 'ged'"));
  const Outcome restored = Worker({"restore", "--to", To("out")});
  EXPECT_EQ(restored.status, 1);
  EXPECT_THAT(restored.out, HasSubstr("restored    octo/alpha       octo__alpha.bundle"))
      << restored.out;
  EXPECT_THAT(
      restored.out,
      HasSubstr("failed      octo/alpha       octo__alpha.bundle  " + To("out") +
                "/octo/alpha.git is also the target of octo/alpha; restore each on its own"))
      << restored.out;
  EXPECT_THAT(restored.out, HasSubstr("failed      \"octo/for\\nged\"  ")) << restored.out;
  EXPECT_THAT(restored.out, Not(HasSubstr("octo/for\n")));
}

}  // namespace
}  // namespace stw::e2e
