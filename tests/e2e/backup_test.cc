// Backups and verification by the built program against the fake GitHub.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/binary_runner.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::e2e {
namespace {

namespace fs = std::filesystem;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "archives");
    for (const char* name : {"alpha", "beta"}) {
      stw::testing::GitRepo work((dir_ / "work" / name).string());
      work.Commit({{"README.md", std::string("# ") + name + "\n"}}, "first");
      work.CloneBare(hub_.RepoDir("octo", name));
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      meta.pushed_at = "2026-03-01T00:00:00Z";
      hub_.AddRepo(meta);
    }
    fakehub::RepoMeta empty;
    empty.owner = "octo";
    empty.name = "empty";
    hub_.AddRepo(empty);
    hub_.Start();
    dir_.Write("worker.env", "");
  }

  Outcome Worker(std::vector<std::string> args) {
    return RunWorker(args, {"ENV_FILE=" + (dir_ / "worker.env").string(), "BACKUP_SINK=local",
                            "BACKUP_LOCAL_DIR=" + (dir_ / "archives").string(), "DB_PATH=" + (dir_ / "app.db").string(),
                            "BACKUP_WORK_DIR=" + (dir_ / "work-tmp").string(), "GITHUB_API_URL=" + hub_.URL(),
                            "ORG_ACCOUNT=octo", "GITHUB_TOKEN_PERSONAL=", "GITHUB_TOKEN_PRIVATE=",
                            "BACKUP_REPO_PATH=", "LOG_LEVEL=info"});
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
};

TEST_F(BackupTest, RunSkipAndVerify) {
  const Outcome dry = Worker({"run", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("backup  octo/alpha  1.0 KiB  new repository"), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(dir_ / "app.db"));
  EXPECT_TRUE(fs::is_empty(dir_ / "archives"));

  const Outcome first = Worker({});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find(R"("msg":"Backup finished","service":"stowline-worker","listed":3,"in_scope":3,"backed_up":2,"unchanged":0,"empty":1,"too_large":0,"failed":0)"),
            std::string::npos)
      << first.err;
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__alpha.bundle"));

  const Outcome second = Worker({"run"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find(R"("backed_up":0,"unchanged":3)"), std::string::npos) << second.err;

  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("ok           octo/alpha  octo__alpha.bundle"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find(": 2 ok.\n"), std::string::npos) << verified.out;

  // A flipped byte is damage; a deleted archive is missing; both are offered for a new backup.
  {
    std::fstream f(dir_ / "archives" / "octo__alpha.bundle", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('X');
  }
  fs::remove(dir_ / "archives" / "octo__beta.bundle");
  const Outcome damaged = Worker({"verify", "--hash-only"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("damaged      octo/alpha  octo__alpha.bundle  content has SHA-256 "), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find("missing      octo/beta   octo__beta.bundle   the state records it, but the sink does not hold it"),
            std::string::npos)
      << damaged.out;
  EXPECT_NE(damaged.out.find("\nTo back these repositories up again:\n  stowline-worker run --only octo/alpha --only octo/beta --force\n"),
            std::string::npos)
      << damaged.out;

  const Outcome repaired = Worker({"run", "--only", "octo/alpha", "--only", "octo/beta", "--force"});
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

TEST_F(BackupTest, MisuseAndFailures) {
  const Outcome negative = Worker({"run", "--limit", "-1"});
  EXPECT_EQ(negative.status, 2);
  EXPECT_NE(negative.err.find("usage: --limit must not be negative\nRun 'stowline-worker --help' for usage.\n"), std::string::npos);
  const Outcome pending = Worker({"run", "--pending-only", "--dry-run"});
  EXPECT_EQ(pending.status, 2);
  const Outcome unknown = Worker({"verify", "--only", "nobody/here"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("usage: --only nobody/here: the state records no archive for it"), std::string::npos) << unknown.err;

  // A repository whose clone fails makes the run exit 1 after recording everything else.
  fakehub::RepoMeta broken;
  broken.owner = "octo";
  broken.name = "broken";
  broken.has_git = false;
  hub_.AddRepo(broken);
  const Outcome failed = Worker({"run"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find(R"("backed_up":2,"unchanged":0,"empty":1,"too_large":0,"failed":1)"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find(R"("msg":"Backup worker failed","service":"stowline-worker","command":"run","error":"the run finished with problems: repositories failed: 1")"),
            std::string::npos)
      << failed.err;
}

}  // namespace
}  // namespace stw::e2e
