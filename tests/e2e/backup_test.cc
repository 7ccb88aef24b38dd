// Backups and verification by the built program against the fake GitHub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/binary_runner.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

using BackupTest = LocalBackupTest;

TEST_F(BackupTest, RunSkipAndVerify) {
  const Outcome dry = Worker({"run", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("backup  octo/alpha  1.0 KiB  new repository")) << dry.out;
  EXPECT_FALSE(fs::exists(dir_ / "app.db"));
  EXPECT_TRUE(fs::is_empty(dir_ / "archives"));

  const Outcome first = Worker({});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(
      first.err,
      HasSubstr(
          R"("msg":"Backup finished","service":"stowline-worker","listed":3,"in_scope":3,"backed_up":2,"unchanged":0,"empty":1,"too_large":0,"failed":0)"))
      << first.err;
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__alpha.bundle"));

  const Outcome second = Worker({"run"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr(R"("backed_up":0,"unchanged":3)")) << second.err;

  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("ok           octo/alpha  octo__alpha.bundle"))
      << verified.out;
  EXPECT_THAT(verified.out, HasSubstr(": 2 ok.\n")) << verified.out;

  // A flipped byte is damage; a deleted archive is missing; both are offered for a new backup.
  {
    std::fstream f(dir_ / "archives" / "octo__alpha.bundle",
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('X');
  }
  fs::remove(dir_ / "archives" / "octo__beta.bundle");
  const Outcome damaged = Worker({"verify", "--hash-only"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_THAT(damaged.out,
              HasSubstr("damaged      octo/alpha  octo__alpha.bundle  content has SHA-256 "))
      << damaged.out;
  EXPECT_THAT(damaged.out,
              HasSubstr("missing      octo/beta   octo__beta.bundle   the state records it, "
                        "but the sink does not hold it"))
      << damaged.out;
  EXPECT_THAT(damaged.out,
              HasSubstr("\nTo back these repositories up again:\n  stowline-worker run --only "
                        "octo/alpha --only octo/beta --force\n"))
      << damaged.out;

  const Outcome repaired =
      Worker({"run", "--only", "octo/alpha", "--only", "octo/beta", "--force"});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

TEST_F(BackupTest, MisuseAndFailures) {
  const Outcome negative = Worker({"run", "--limit", "-1"});
  EXPECT_EQ(negative.status, 2);
  EXPECT_THAT(
      negative.err,
      HasSubstr("usage: --limit must not be negative\nRun 'stowline-worker --help' for usage.\n"));
  const Outcome pending = Worker({"run", "--pending-only", "--dry-run"});
  EXPECT_EQ(pending.status, 2);
  const Outcome unknown = Worker({"verify", "--only", "nobody/here"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err,
              HasSubstr("usage: --only nobody/here: the state records no archive for it"))
      << unknown.err;

  // A repository whose clone fails makes the run exit 1 after recording everything else.
  fakehub::RepoMeta broken;
  broken.owner = "octo";
  broken.name = "broken";
  broken.has_git = false;
  hub_.AddRepo(broken);
  const Outcome failed = Worker({"run"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err,
              HasSubstr(R"("backed_up":2,"unchanged":0,"empty":1,"too_large":0,"failed":1)"))
      << failed.err;
  EXPECT_THAT(
      failed.err,
      HasSubstr(
          R"("msg":"Backup worker failed","service":"stowline-worker","command":"run","error":"the run finished with problems: repositories failed: 1")"))
      << failed.err;
}

TEST_F(BackupTest, PrivateDisabledLimitAndPreviousGenerations) {
  stw::testing::GitRepo work = ServeSecret("tok-e2e");
  fakehub::RepoMeta off;
  off.owner = "octo";
  off.name = "off";
  off.disabled = true;
  off.has_git = false;
  hub_.AddRepo(off);
  // Whole archives, each change a new one: what the sink keeps as the
  // previous generation.
  const std::vector<std::string> token = {"GITHUB_TOKEN_PERSONAL=tok-e2e", "BACKUP_CACHE=false"};

  const Outcome limited = Worker({"run", "--limit", "1"}, token);
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_THAT(
      limited.err,
      HasSubstr(
          R"("backed_up":1,"unchanged":1,"empty":0,"too_large":0,"failed":0,"withheld":0,"deferred":3)"))
      << limited.err;
  EXPECT_THAT(
      limited.err,
      HasSubstr(
          R"("msg":"Repository is disabled on GitHub and cannot be cloned; its archive is retained","service":"stowline-worker","repository":"octo/off")"));

  const Outcome rest = Worker({"run"}, token);
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__secret.bundle"));

  // A forced run makes previous generations only when the content changed.
  work.Commit({{"more.txt", "x"}}, "second");
  stw::testing::MustGit(work.dir(),
                        {"push", "--quiet", hub_.RepoDir("octo", "secret"), "HEAD:main"});
  hub_.SetPushedAt("octo", "secret", "2026-03-05T00:00:00Z");
  ASSERT_EQ(Worker({"run"}, token).status, 0);
  ASSERT_TRUE(fs::exists(dir_ / "archives" / "octo__secret.bundle.prev"));
  {
    std::fstream f(dir_ / "archives" / "octo__secret.bundle.prev",
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('Z');
  }
  const Outcome verified = Worker({"verify", "--only", "Octo/Secret"}, token);
  EXPECT_EQ(verified.status, 1);
  EXPECT_THAT(verified.out,
              HasSubstr("ok           octo/secret  octo__secret.bundle       current\n"))
      << verified.out;
  EXPECT_THAT(verified.out,
              HasSubstr("damaged      octo/secret  octo__secret.bundle.prev  content has SHA-256 "))
      << verified.out;
  EXPECT_THAT(
      verified.out,
      HasSubstr("\nA previous generation cannot be made again: it holds the history before the "
                "last backup of its "
                "repository. Keep it or delete it (with its .sha256): octo__secret.bundle.prev\n"))
      << verified.out;
  EXPECT_THAT(verified.out, Not(HasSubstr("To back these repositories up again")));
}

TEST_F(BackupTest, BadSettingsFailBeforeAnythingChanges) {
  const Outcome no_dir = Worker({"run"}, {"BACKUP_LOCAL_DIR=" + (dir_ / "absent").string()});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_THAT(
      no_dir.err,
      HasSubstr(
          R"("msg":"Backup worker failed","service":"stowline-worker","command":"run","error":"local sink: backup directory: stat )"))
      << no_dir.err;
  const Outcome bad_config = Worker({"run"}, {"BACKUP_CONCURRENCY=0"});
  EXPECT_EQ(bad_config.status, 1);
  EXPECT_THAT(
      bad_config.err,
      HasSubstr(
          R"("error":"invalid worker configuration: BACKUP_CONCURRENCY=\"0\" must be a whole number from 1 to 32")"))
      << bad_config.err;
  dir_.Write("garbage.db", std::string(4096, 'x'));
  const Outcome bad_state = Worker({"run"}, {"DB_PATH=" + (dir_ / "garbage.db").string()});
  EXPECT_EQ(bad_state.status, 1);
  EXPECT_THAT(bad_state.err, HasSubstr("state: open ")) << bad_state.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "archives"));
}

TEST_F(BackupTest, InterruptedRunKeepsWhatItFinished) {
  fakehub::RepoMeta slow;
  slow.owner = "octo";
  slow.name = "slow";
  stw::testing::ServeRepo(hub_, (dir_ / "work" / "slow").string(), slow, {{"a.txt", "slow"}});
  hub_.AddFault("/octo/slow.git/", fakehub::Fault{503, {}, "", std::chrono::seconds(6), -1, 1});

  std::atomic<int> pid{0};
  std::jthread interrupter([&] {
    // Wait for the fast repositories to be stored, then interrupt twice.
    for (int i = 0; i < 200 && !(fs::exists(dir_ / "archives" / "octo__alpha.bundle.sha256") &&
                                 fs::exists(dir_ / "archives" / "octo__beta.bundle.sha256"));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid.load(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid.load(), SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome interrupted = Worker({"run"}, {}, [&pid](int p) { pid = p; });
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(interrupted.status, 1) << interrupted.err;
  EXPECT_THAT(interrupted.err, HasSubstr(R"("error":"context canceled")")) << interrupted.err;
  for (const auto& entry : fs::directory_iterator(dir_ / "archives")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".~stw-")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__slow.bundle"));

  const Outcome next = Worker({"run"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr(R"("backed_up":1,"unchanged":3)")) << next.err;
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__slow.bundle"));
}

}  // namespace
}  // namespace stw::e2e
