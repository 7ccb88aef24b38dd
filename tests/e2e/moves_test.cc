// Repositories that move or go, and what the listing takes in, by the built
// program against the fake GitHub: a renamed repository is recognised and
// its old archive goes once the new name holds it, a move is never followed
// to another host, a missing repository is asked about once for all its
// archives, and the private listing keeps to the token owner's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/local_backup.h"
#include "tests/support/temp_dir.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class MovesTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    settings_ = {"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"};
  }

  // The requests for exactly path that the fake GitHub received.
  size_t RequestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : hub_.Requests()) n += r.path == path;
    return n;
  }
};

TEST_F(MovesTest, ARenamedRepositorysOldArchiveGoesOnceItsNewNameHoldsIt) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  ASSERT_TRUE(fs::exists(dir_ / "archives" / "octo__beta.bundle"));
  hub_.MoveRepo("octo", "beta", "octo", "gamma");

  const Outcome renamed = Worker({"run"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_THAT(
      renamed.err,
      HasSubstr(
          R"("msg":"Repository is no longer listed by GitHub; its archive is retained","service":"stowline-worker","repository":"octo/beta","key":"octo__beta.bundle","github":"renamed or transferred to octo/gamma")"))
      << renamed.err;
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__gamma.bundle"));
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__beta.bundle"));  // until the new name holds it

  const Outcome replaced = Worker({"run"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_THAT(
      replaced.err,
      HasSubstr(
          R"x("msg":"Archive pruned: its repository was renamed or transferred to octo/gamma, where it is backed up (BACKUP_PRUNE_DELETED=true)","service":"stowline-worker","repository":"octo/beta","key":"octo__beta.bundle")x"))
      << replaced.err;
  EXPECT_THAT(replaced.err, Not(HasSubstr("Archive not pruned"))) << replaced.err;
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__beta.bundle"));
  EXPECT_FALSE(fs::exists(dir_ / "mirrors" / "octo__beta.git"));
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__gamma.bundle"));

  // Nothing is left to warn about.
  const Outcome after = Worker({"run"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.err, Not(HasSubstr("octo/beta"))) << after.err;
}

TEST_F(MovesTest, AMoveIsNotFollowedToAnotherHost) {
  hub_.AddToken("tok", "octo");
  const std::vector<std::string> token = {"GITHUB_TOKEN_PERSONAL=tok"};
  ASSERT_EQ(Worker({"run"}, token).status, 0);
  stw::testing::TempDir other_dir;
  fakehub::FakeHub other(other_dir.str());
  other.Start();
  hub_.RemoveRepo("octo", "beta");
  hub_.AddFault("/repos/octo/beta", fakehub::Fault{301,
                                                   {{"Location", other.URL() + "/repositories/9"}},
                                                   R"({"message":"Moved Permanently"})"});
  hub_.ClearRequests();

  const Outcome missing = Worker({"run"}, token);
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_THAT(missing.err,
              HasSubstr("could not ask GitHub: look up octo/beta: githubapi: refusing the moved "
                        "repository's address to " +
                        other.URL()))
      << missing.err;
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__beta.bundle"));
  size_t asked = 0;
  for (const auto& r : hub_.Requests()) {
    if (r.path != "/repos/octo/beta") continue;
    ++asked;
    EXPECT_EQ(r.authorization, "Bearer tok");
  }
  EXPECT_EQ(asked, 1u);
}

TEST_F(MovesTest, AMissingRepositoryIsAskedAboutOnceForAllItsArchives) {
  settings_.push_back("BACKUP_METADATA=all");
  settings_.push_back("BACKUP_RELEASE_ASSETS=true");
  ASSERT_EQ(Worker({"run"}).status, 0);
  const std::string rows =
      Sql("SELECT count(*) FROM worker_repo_state WHERE repo_full_name LIKE 'octo/beta%' "
          "AND archive_key IS NOT NULL AND archive_key != ''");
  ASSERT_GE(std::stoi(rows), 2) << rows;  // the repository and its metadata
  hub_.RemoveRepo("octo", "beta");
  ASSERT_EQ(Worker({"run"}).status, 0);  // missing

  hub_.ClearRequests();
  const Outcome pruned = Worker({"run"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(RequestsFor("/repos/octo/beta"), 1u);
  EXPECT_EQ(Sql("SELECT count(*) FROM worker_repo_state WHERE repo_full_name LIKE 'octo/beta%' "
                "AND archive_key IS NOT NULL AND archive_key != ''"),
            "0\n");  // every archive pruned
}

// The private listing is of the token owner's own repositories: GitHub's
// /user/repos also gives, unless asked otherwise, the private repositories
// of its organizations and of those it collaborates on.
TEST_F(MovesTest, ThePrivateListingKeepsToTheTokenOwnersOwn) {
  hub_.AddToken("tok", "alice");
  for (const auto& [owner, name] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "diary"}, {"acme", "plans"}, {"bob", "shared"}}) {
    fakehub::RepoMeta meta;
    meta.owner = owner;
    meta.name = name;
    meta.is_private = true;
    meta.has_git = false;
    hub_.AddRepo(meta);
  }
  hub_.AddMember("alice", "acme");
  hub_.AddCollaborator("alice", "bob", "shared");

  const Outcome dry = Worker({"run", "--dry-run"}, {"ORG_ACCOUNT=", "GITHUB_TOKEN_PRIVATE=tok"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("alice/diary")) << dry.out;
  EXPECT_THAT(dry.out, Not(HasSubstr("acme/plans"))) << dry.out;
  EXPECT_THAT(dry.out, Not(HasSubstr("bob/shared"))) << dry.out;
  EXPECT_EQ(RequestsFor("/user/repos?affiliation=owner&per_page=100&visibility=private"), 1u);
}

}  // namespace
}  // namespace stw::e2e
