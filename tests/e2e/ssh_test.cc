// Backups over ssh against a real sshd: clones with GIT_TRANSPORT=ssh in
// both address forms, a git destination on a self-hosted server with
// private repositories the operator vouches for, the operator's own
// GIT_SSH_COMMAND, and a server that refuses the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/e2e/binary_runner.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/ssh_server.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using stw::testing::MustGit;
using stw::testing::SSHServer;

class SSHTest : public ::testing::Test {
 protected:
  // octo/alpha (public) and octo/secret (private); with ssh_urls, alpha's
  // in the URL form and secret's in the scp-like form, on an unknown host
  // that GIT_SSH_HOST replaces.
  void Serve(const std::string& user) {
    for (const auto& [name, is_private] : {std::pair{"alpha", false}, std::pair{"secret", true}}) {
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      meta.is_private = is_private;
      const std::string path = (dir_ / "hub/octo" / (std::string(name) + ".git")).string();
      meta.ssh_url = is_private ? user + "@github.invalid:" + path
                                : "ssh://" + user + "@github.invalid" + path;
      stw::testing::ServeRepo(hub_, (dir_ / "work" / name).string(), meta,
                              {{"README.md", std::string("# ") + name + "\n"}});
    }
    hub_.AddToken("tok-e2e", "octo");
    hub_.Start();
    dir_.Write("worker.env", "");
  }

  Outcome Worker(std::vector<std::string> args, std::vector<std::string> extra) {
    std::vector<std::string> env = {"ENV_FILE=" + (dir_ / "worker.env").string(),
                                    "DB_PATH=" + (dir_ / "app.db").string(),
                                    "BACKUP_WORK_DIR=" + (dir_ / "work-tmp").string(),
                                    "GITHUB_API_URL=" + hub_.URL(),
                                    "ORG_ACCOUNT=octo",
                                    "GITHUB_TOKEN_PERSONAL=tok-e2e",
                                    "GITHUB_TOKEN_PRIVATE=",
                                    "GIT_CONFIG_GLOBAL=/dev/null",
                                    "GIT_CONFIG_NOSYSTEM=1",
                                    "LOG_LEVEL=info"};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunWorker(args, env);
  }

  std::vector<std::string> LocalSink() const {
    fs::create_directories(dir_ / "archives");
    return {"BACKUP_SINK=local", "BACKUP_LOCAL_DIR=" + (dir_ / "archives").string(),
            "BACKUP_REPO_PATH="};
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
};

TEST_F(SSHTest, ClonesTakeEitherAddressFormThroughTheHostAlias) {
  SSHServer server;
  Serve(server.User());
  std::vector<std::string> env = LocalSink();
  env.insert(env.end(), {"GIT_TRANSPORT=ssh", std::string("GIT_SSH_HOST=") + SSHServer::kAlias,
                         server.SSHCommand()});
  const Outcome run = Worker({"run"}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(R"("backed_up":2,)")) << run.err;
  for (const char* name : {"alpha", "secret"}) {
    const std::string bundle =
        (dir_ / "archives" / (std::string("octo__") + name + ".bundle")).string();
    EXPECT_THAT(MustGit("", {"bundle", "list-heads", bundle}), HasSubstr("refs/heads/main"));
  }

  // The worker keeps the operator's GIT_SSH_COMMAND (without it, nothing
  // here would find the server) and adds nothing to it.
  EXPECT_THAT(run.err, Not(HasSubstr("BatchMode")));
}

TEST_F(SSHTest, ASelfHostedDestinationTheOperatorVouchesFor) {
  SSHServer server;
  Serve(server.User());
  const std::string dest = (dir_ / "dest.git").string();
  MustGit("", {"init", "--quiet", "--bare", "--initial-branch=main", dest});
  const std::vector<std::string> env = {
      "BACKUP_SINK=git",
      "BACKUP_REPO_PATH=" + std::string(SSHServer::kAlias) + ":" + dest,
      "REPOS_PATH=" + (dir_ / "clone").string(),
      "BACKUP_GIT_AUTHOR_NAME=Backup Worker",
      "BACKUP_GIT_AUTHOR_EMAIL=backup@example.com",
      "BACKUP_GIT_PUSH_BATCH=1",
      "BACKUP_DESTINATION_PRIVATE=true",
      server.SSHCommand()};
  // The first push goes into the empty repository, one commit per batch.
  const Outcome first = Worker({"run"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err,
              HasSubstr("private repositories are allowed because BACKUP_DESTINATION_PRIVATE=true"))
      << first.err;
  EXPECT_EQ(MustGit(dest, {"ls-tree", "--name-only", "main"}),
            "octo__alpha.bundle\nocto__alpha.bundle.record\nocto__secret.bundle\n"
            "octo__secret.bundle.record\nstowline.records\n");
  EXPECT_EQ(MustGit(dest, {"rev-list", "--count", "main"}), "2\n");

  // Another writer pushes to the destination; the next run builds on it.
  const std::string other = (dir_ / "other").string();
  MustGit("", {"clone", "--quiet", dest, other});
  std::ofstream(fs::path(other) / "NOTES.md") << "kept by another writer\n";
  MustGit(other, {"add", "NOTES.md"});
  MustGit(other, {"-c", "user.name=Other", "-c", "user.email=o@example.com", "commit", "--quiet",
                  "-m", "notes"});
  MustGit(other, {"push", "--quiet", "origin", "HEAD:main"});
  stw::testing::GitRepo work((dir_ / "work/alpha").string());
  work.Commit({{"change.txt", "x\n"}}, "change");
  MustGit(work.dir(), {"push", "--quiet", hub_.RepoDir("octo", "alpha"), "HEAD:main"});
  hub_.SetPushedAt("octo", "alpha", "2026-05-01T00:00:00Z");
  const Outcome second = Worker({"run"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  // The change went in as an increment beside the full bundle.
  EXPECT_EQ(MustGit(dest, {"ls-tree", "--name-only", "main"}),
            "NOTES.md\nocto__alpha.bundle\nocto__alpha.bundle.inc-0001\nocto__alpha.bundle.record\n"
            "octo__secret.bundle\nocto__secret.bundle.record\nstowline.records\n");
  EXPECT_EQ(MustGit(dest, {"rev-list", "--count", "main"}), "4\n");
}

TEST_F(SSHTest, ARefusedKeyFailsClearlyWithoutAPrompt) {
  SSHServer server(false);
  Serve(server.User());
  std::vector<std::string> env = LocalSink();
  env.insert(env.end(), {"GIT_TRANSPORT=ssh", std::string("GIT_SSH_HOST=") + SSHServer::kAlias,
                         server.SSHCommand()});
  const auto start = std::chrono::steady_clock::now();
  const Outcome run = Worker({"run"}, env);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Permission denied (publickey)")) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("assword"))) << run.err;
  EXPECT_THAT(run.err, HasSubstr(R"("failed":2,)")) << run.err;
}

}  // namespace
}  // namespace stw::e2e
