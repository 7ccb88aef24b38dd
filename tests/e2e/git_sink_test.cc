// Backups into a git destination repository by the built program, and their
// verification from the working clone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/e2e/binary_runner.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakecontrol/fakecontrol.h"
#include "tools/fakehub/fakehub.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using stw::testing::MustGit;

class GitSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("worker.env", ""); }

  Outcome Worker(const std::vector<std::string>& args, const std::string& destination,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"ENV_FILE=" + (dir_ / "worker.env").string(),
                                    "BACKUP_SINK=",
                                    "BACKUP_REPO_PATH=" + destination,
                                    "REPOS_PATH=" + (dir_ / "clone").string(),
                                    "BACKUP_GIT_AUTHOR_NAME=Backup Worker",
                                    "BACKUP_GIT_AUTHOR_EMAIL=backup@example.com",
                                    "GIT_CONFIG_GLOBAL=/dev/null",
                                    "GIT_CONFIG_NOSYSTEM=1",
                                    "DB_PATH=" + (dir_ / "app.db").string(),
                                    "BACKUP_WORK_DIR=" + (dir_ / "work-tmp").string(),
                                    "GITHUB_API_URL=" + hub_.URL(),
                                    "GITHUB_TOKEN_PERSONAL=",
                                    "GITHUB_TOKEN_PRIVATE=",
                                    "LOG_LEVEL=info"};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunWorker(args, env);
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
};

TEST_F(GitSinkTest, BatchesBecomeCommitsOnAnHttpDestination) {
  hub_.Generate(25, "sample");
  hub_.AddRepo({.owner = "octo", .name = "backups"});
  hub_.Start();
  const std::string destination = hub_.URL() + "/octo/backups.git";
  const std::vector<std::string> account = {"ORG_ACCOUNT=sample", "BACKUP_GIT_PUSH_BATCH=10"};

  const Outcome run = Worker({"run"}, destination, account);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(R"("listed":25,"in_scope":25,"backed_up":25,)")) << run.err;
  const std::string bare = hub_.RepoDir("octo", "backups");
  const std::string subjects = MustGit(bare, {"log", "--format=%s", "main"});
  EXPECT_EQ(subjects.substr(0, subjects.find(" (")), "backup: store 5 archives, write 5 records")
      << subjects;
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), '\n'), 3) << subjects;
  EXPECT_THAT(subjects, HasSubstr("backup: store 10 archives, write 10 records (")) << subjects;
  // Every stored archive is named in the message of the commit that holds it.
  const std::string bodies = MustGit(bare, {"log", "--format=%B", "main"});
  for (int i = 1; i <= 25; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "\n- sample__repo-%04d.bundle (sample/repo-%04d)\n", i, i);
    EXPECT_THAT(bodies, HasSubstr(line)) << line << bodies;
  }
  const std::string tree = MustGit(bare, {"ls-tree", "--name-only", "main"});
  // Each archive with its record, and the records' marker.
  EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), 51) << tree;

  // The clone is reused: an unchanged second run makes no commit.
  const Outcome again = Worker({"run"}, destination, account);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr(R"("backed_up":0,"unchanged":25)")) << again.err;
  EXPECT_EQ(MustGit(bare, {"rev-list", "--count", "main"}), "3\n");

  const Outcome verified = Worker({"verify", "--hash-only"}, destination, account);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr(": 25 ok.\n")) << verified.out;
}

TEST_F(GitSinkTest, ALinkedRunReportsTheDestinationsSnapshot) {
  hub_.Generate(3, "sample");
  hub_.AddRepo({.owner = "octo", .name = "backups"});
  hub_.Start();
  fakecontrol::FakeControl control;
  control.Start();
  dir_.Write("config/stowline/credentials.json",
             R"({"version": 1, "credentials": {"agent:)" + control.URL() +
                 R"(": {"kind": "agent", "access_token": ")" + control.AddAgent("laptop") +
                 R"(", "store": "file"}}})");
  const std::string destination = hub_.URL() + "/octo/backups.git";
  const Outcome run =
      Worker({"run"}, destination,
             {"ORG_ACCOUNT=sample", "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
  ASSERT_EQ(run.status, 0) << run.err;

  const auto runs = control.Runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].records.count("snapshot"), 1u);
  const auto snapshot = nlohmann::json::parse(runs[0].records.at("snapshot").at(0));
  const std::string bare = hub_.RepoDir("octo", "backups");
  EXPECT_EQ(snapshot["head_commit"].get<std::string>() + "\n",
            MustGit(bare, {"rev-parse", "main"}));
  EXPECT_EQ(std::to_string(snapshot["total_commits"].get<int>()) + "\n",
            MustGit(bare, {"rev-list", "--count", "main"}));
  EXPECT_EQ(snapshot["branch_count"], 1);
  EXPECT_EQ(snapshot["archive_count"], 3);
  EXPECT_TRUE(snapshot["head_message"].get<std::string>().starts_with("backup: store 3 archives"))
      << snapshot.dump();
}

TEST_F(GitSinkTest, RestoreReadsTheClone) {
  hub_.Generate(3, "sample");
  hub_.AddRepo({.owner = "octo", .name = "backups"});
  hub_.Start();
  const std::string destination = hub_.URL() + "/octo/backups.git";
  ASSERT_EQ(Worker({"run"}, destination, {"ORG_ACCOUNT=sample"}).status, 0);
  const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string()}, destination,
                                  {"ORG_ACCOUNT=sample"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  for (const char* name : {"repo-0001", "repo-0002", "repo-0003"}) {
    const std::string format = "--format=%(refname) %(objectname)";
    EXPECT_EQ(MustGit((dir_ / "restored/sample" / (std::string(name) + ".git")).string(),
                      {"for-each-ref", format}),
              MustGit(hub_.RepoDir("sample", name), {"for-each-ref", format}))
        << name;
  }
  const Outcome previous =
      Worker({"restore", "--to", (dir_ / "p").string(), "--generation", "prev"}, destination,
             {"ORG_ACCOUNT=sample"});
  EXPECT_EQ(previous.status, 2);
  EXPECT_THAT(previous.err,
              HasSubstr("usage: --generation prev: this sink keeps no previous generations"))
      << previous.err;
}

TEST_F(GitSinkTest, MetadataIsCommittedReadBackWhereItChangedAndRestored) {
  hub_.Generate(2, "sample");
  hub_.AddRepo({.owner = "octo", .name = "backups"});
  hub_.Start();
  fakehub::Metadata m;
  m.issues = {{1, "Crash on start", "It crashes.", "open", false, fakehub::Stamp(10)}};
  m.comments = {{100, 1, false, "Seen here too.", fakehub::Stamp(20)}};
  hub_.SetMetadata("sample", "repo-0001", m);
  const std::string destination = hub_.URL() + "/octo/backups.git";
  const std::vector<std::string> env = {"ORG_ACCOUNT=sample", "BACKUP_METADATA=all"};
  const Outcome first = Worker({"run"}, destination, env);
  ASSERT_EQ(first.status, 0) << first.err;

  // Only the new comment is read: the one before comes from the clone.
  hub_.EditMetadata("sample", "repo-0001", [](fakehub::Metadata& edited) {
    edited.comments.push_back({101, 1, false, "Fixed in v1.1.", fakehub::Stamp(30)});
  });
  const Outcome changed = Worker({"run"}, destination, env);
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(changed.err, HasSubstr(R"("backed_up":1,"unchanged":1,"not_permitted":0)"))
      << changed.err;
  EXPECT_THAT(MustGit(hub_.RepoDir("octo", "backups"), {"ls-tree", "--name-only", "main"}),
              HasSubstr("sample__repo-0001.metadata.tgz\n"));

  const Outcome verified = Worker({"verify"}, destination, env);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("sample__repo-0001.metadata.tgz")) << verified.out;
  const fs::path to = dir_ / "restored";
  const Outcome restored =
      Worker({"restore", "--to", to.string(), "sample/repo-0001#metadata"}, destination, env);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  std::ifstream issue(to / "sample/repo-0001.meta/issues/1.json");
  const std::string document(std::istreambuf_iterator<char>(issue), {});
  EXPECT_THAT(document, HasSubstr("Seen here too."));
  EXPECT_THAT(document, HasSubstr("Fixed in v1.1."));
}

TEST_F(GitSinkTest, ADestinationGitHubReportsPublicStaysRefused) {
  fakehub::RepoMeta secret;
  secret.owner = "octo";
  secret.name = "secret";
  secret.is_private = true;
  stw::testing::ServeRepo(hub_, (dir_ / "work/secret").string(), secret, {{"a.txt", "s"}});
  hub_.AddRepo({.owner = "octo", .name = "open"});
  hub_.AddToken("tok-e2e", "octo");
  hub_.Start();
  const Outcome run = Worker(
      {"run"}, hub_.URL() + "/octo/open.git",
      {"ORG_ACCOUNT=octo", "GITHUB_TOKEN_PERSONAL=tok-e2e", "BACKUP_DESTINATION_PRIVATE=true"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      run.err,
      HasSubstr(
          R"("msg":"Private repositories will be withheld: the git destination is public, not confirmed private","service":"stowline-worker","destination_visibility":"public","ignored":"BACKUP_DESTINATION_PRIVATE=true")"))
      << run.err;
  EXPECT_THAT(run.err, HasSubstr(R"("withheld":1)")) << run.err;
}

TEST_F(GitSinkTest, WithheldPrivateUncommittedFilesAndAMissingClone) {
  hub_.AddToken("tok-e2e", "octo");
  for (const auto& [name, is_private] : {std::pair{"alpha", false}, std::pair{"secret", true}}) {
    fakehub::RepoMeta meta;
    meta.owner = "octo";
    meta.name = name;
    meta.is_private = is_private;
    stw::testing::ServeRepo(hub_, (dir_ / "work" / name).string(), meta, {{"a.txt", name}});
  }
  hub_.Start();
  const std::string bare = (dir_ / "dest.git").string();
  MustGit("", {"init", "--quiet", "--bare", "--initial-branch=main", bare});
  const std::vector<std::string> env = {"ORG_ACCOUNT=octo", "GITHUB_TOKEN_PERSONAL=tok-e2e"};

  const Outcome unread = Worker({"verify"}, bare, env);
  EXPECT_EQ(unread.status, 1);
  EXPECT_THAT(unread.err,
              HasSubstr("the git sink's clone " + (dir_ / "clone").string() +
                        " cannot be read (run a backup first, or set REPOS_PATH): stat "))
      << unread.err;

  // A destination GitHub does not confirm private gets no private repository.
  const Outcome run = Worker({"run"}, bare, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      run.err,
      HasSubstr(
          R"("msg":"Private repositories will be withheld: the git destination is unknown, not confirmed private")"))
      << run.err;
  EXPECT_THAT(
      run.err,
      HasSubstr(R"("backed_up":1,"unchanged":0,"empty":0,"too_large":0,"failed":0,"withheld":1)"))
      << run.err;
  EXPECT_EQ(MustGit(bare, {"ls-tree", "--name-only", "main"}),
            "octo__alpha.bundle\nocto__alpha.bundle.record\nstowline.records\n");

  // A file a run wrote but did not commit is reported, not failed, and the
  // next run puts the clone back to the destination's state.
  std::ofstream(dir_ / "clone" / "octo__alpha.bundle", std::ios::binary) << "half written";
  const Outcome verified = Worker({"verify"}, bare, env);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out,
              HasSubstr("uncommitted  octo/alpha  octo__alpha.bundle  the clone holds a file "
                        "a run wrote but did not commit; the next run resets it\n"))
      << verified.out;
  EXPECT_THAT(verified.out, HasSubstr(": 1 uncommitted.\n")) << verified.out;

  ASSERT_EQ(Worker({"run"}, bare, env).status, 0);
  const Outcome clean = Worker({"verify"}, bare, env);
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_THAT(clean.out, HasSubstr(": 1 ok.\n")) << clean.out;

  // The operator vouches for a destination GitHub cannot see.
  std::vector<std::string> vouched = env;
  vouched.push_back("BACKUP_DESTINATION_PRIVATE=true");
  const Outcome allowed = Worker({"run"}, bare, vouched);
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_THAT(
      allowed.err,
      HasSubstr(
          R"("msg":"The git destination's visibility is unknown; private repositories are allowed because BACKUP_DESTINATION_PRIVATE=true","service":"stowline-worker","destination":")" +
          bare + "\""))
      << allowed.err;
  EXPECT_THAT(
      allowed.err,
      HasSubstr(R"("backed_up":1,"unchanged":1,"empty":0,"too_large":0,"failed":0,"withheld":0)"))
      << allowed.err;
  EXPECT_EQ(MustGit(bare, {"ls-tree", "--name-only", "main"}),
            "octo__alpha.bundle\nocto__alpha.bundle.record\nocto__secret.bundle\n"
            "octo__secret.bundle.record\nstowline.records\n");
  EXPECT_EQ(Worker({"run"}, bare, {"ORG_ACCOUNT=octo", "BACKUP_DESTINATION_PRIVATE=maybe"}).status,
            1);
}

}  // namespace
}  // namespace stw::e2e
