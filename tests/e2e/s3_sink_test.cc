// Backups into an S3 bucket by the built program, and their verification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/binary_runner.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/s3_server.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using stw::testing::S3Server;

class S3SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"alpha", "beta"}) {
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      stw::testing::ServeRepo(hub_, (dir_ / "work" / name).string(), meta,
                              {{"README.md", std::string("# ") + name + "\n"}});
    }
    hub_.Start();
    dir_.Write("worker.env", "");
  }

  Outcome Worker(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"ENV_FILE=" + (dir_ / "worker.env").string(),
                                    "BACKUP_SINK=s3",
                                    "BACKUP_S3_ENDPOINT=http://" + store_.Endpoint(),
                                    "BACKUP_S3_USE_SSL=false",
                                    "BACKUP_S3_BUCKET=backups",
                                    "BACKUP_S3_PREFIX=/github/",
                                    "BACKUP_S3_ACCESS_KEY_ID=S3RVER",
                                    "BACKUP_S3_SECRET_ACCESS_KEY=S3RVER",
                                    "BACKUP_REPO_PATH=",
                                    "DB_PATH=" + (dir_ / "app.db").string(),
                                    "BACKUP_WORK_DIR=" + (dir_ / "work-tmp").string(),
                                    "GITHUB_API_URL=" + hub_.URL(),
                                    "ORG_ACCOUNT=octo",
                                    "GITHUB_TOKEN_PERSONAL=",
                                    "GITHUB_TOKEN_PRIVATE=",
                                    "LOG_LEVEL=info"};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunWorker(args, env);
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
  S3Server store_{S3Server::Kind::kBehaviour, (dir_ / "store").string(), {"backups"}};
};

TEST_F(S3SinkTest, RestoreDownloadsAndChecksEachArchive) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  for (const char* name : {"alpha", "beta"}) {
    const std::string format = "--format=%(refname) %(objectname)";
    EXPECT_EQ(
        stw::testing::MustGit((dir_ / "restored/octo" / (std::string(name) + ".git")).string(),
                              {"for-each-ref", format}),
        stw::testing::MustGit(hub_.RepoDir("octo", name), {"for-each-ref", format}))
        << name;
  }
  // The downloads went to private work directories, removed afterwards.
  for (const auto& entry : fs::directory_iterator(dir_ / "work-tmp"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("stw-restore-")) << entry.path();
}

TEST_F(S3SinkTest, RunVerifyAndDamage) {
  const Outcome run = Worker({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(R"("msg":"S3 bucket versioning is not enabled; )")) << run.err;
  EXPECT_THAT(run.err, HasSubstr(R"("listed":2,"in_scope":2,"backed_up":2,)")) << run.err;

  // The next run reads every archive back to compare it: nothing changed.
  const Outcome again = Worker({"run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr(R"("backed_up":0,"unchanged":2)")) << again.err;

  // verify makes a missing work directory private, as every command does.
  fs::remove_all(dir_ / "work-tmp");
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(fs::status(dir_ / "work-tmp").permissions(), fs::perms::owner_all);
  EXPECT_THAT(verified.out, HasSubstr("ok           octo/alpha  octo__alpha.bundle  current\n"))
      << verified.out;
  EXPECT_THAT(verified.out, HasSubstr(": 2 ok.\n")) << verified.out;
  for (const auto& entry : fs::directory_iterator(dir_ / "work-tmp")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("stw-verify-")) << entry.path();
  }

  // Another tool replaces an archive: its content no longer matches the state.
  const auto other = dir_.Write("other", "not a bundle");
  stw::testing::Aws(store_, {"s3", "cp", other.string(), "s3://backups/github/octo__beta.bundle"});
  const Outcome damaged = Worker({"verify"});
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_THAT(damaged.out,
              HasSubstr("damaged      octo/beta   octo__beta.bundle   content has SHA-256 "))
      << damaged.out;
}

TEST_F(S3SinkTest, MetadataIsReadBackFromTheBucketWhereItChanged) {
  fakehub::Metadata m;
  m.issues = {{1, "Crash on start", "It crashes.", "open", false, fakehub::Stamp(10)}};
  m.comments = {{100, 1, false, "Seen here too.", fakehub::Stamp(20)}};
  hub_.SetMetadata("octo", "alpha", m);
  const std::vector<std::string> on = {"BACKUP_METADATA=all"};
  const Outcome first = Worker({"run"}, on);
  ASSERT_EQ(first.status, 0) << first.err;

  // Only the new comment is read: the one before comes from the bucket.
  hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& edited) {
    edited.comments.push_back({101, 1, false, "Fixed in v1.1.", fakehub::Stamp(30)});
  });
  const Outcome changed = Worker({"run"}, on);
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(changed.err, HasSubstr(R"("backed_up":1,"unchanged":1,"not_permitted":0)"))
      << changed.err;

  const Outcome verified = Worker({"verify"}, on);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out,
              HasSubstr("ok           octo/alpha#metadata  octo__alpha.metadata.tgz  current\n"))
      << verified.out;
  const fs::path to = dir_ / "restored";
  const Outcome restored = Worker({"restore", "--to", to.string(), "octo/alpha#metadata"}, on);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  std::ifstream issue(to / "octo/alpha.meta/issues/1.json");
  const std::string document(std::istreambuf_iterator<char>(issue), {});
  EXPECT_THAT(document, HasSubstr("Seen here too."));
  EXPECT_THAT(document, HasSubstr("Fixed in v1.1."));
  EXPECT_TRUE(fs::exists(to / "octo/alpha.meta/index.html"));
}

}  // namespace
}  // namespace stw::e2e
