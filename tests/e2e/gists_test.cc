// Gists backed up by the built program: the token owner's, a secret one
// cloned with the token and withheld from a destination not confirmed
// private, and a starred one of someone else's; each restored by its name
// "<login>.gists/<id>"; a deleted one gone missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using stw::testing::MustGit;
using ::testing::HasSubstr;
using ::testing::Not;

class GistsTest : public LocalBackupTest {
 protected:
  // A gist with one file.
  void Gist(const fakehub::GistMeta& meta, const std::string& notes) {
    hub_.AddGist(meta);
    stw::testing::GitRepo work((dir_ / "work" / ("gist-" + meta.id)).string());
    work.Commit({{"notes.md", notes}}, "notes");
    MustGit(work.dir(), {"push", "--quiet", hub_.GistDir(meta.id), "HEAD:main"});
  }
};

TEST_F(GistsTest, SecretOnesTooAreBackedUpWithheldWhereTheyMustBeAndRestored) {
  hub_.AddToken("octo-token", "octo");
  Gist({"0a1b", "octo", true, "2026-03-01T00:00:00Z"}, "public notes\n");
  Gist({"5ec7", "octo", false, "2026-03-01T00:00:00Z"}, "secret notes\n");
  Gist({"b0b0", "alice", true, "2026-03-01T00:00:00Z"}, "alice's notes\n");
  hub_.StarGist("octo", "b0b0");
  settings_ = {"BACKUP_GISTS=starred", "GITHUB_TOKEN_PERSONAL=octo-token"};

  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.err,
              HasSubstr(R"("listed":6,"in_scope":6,"backed_up":5,"unchanged":0,"empty":1)"))
      << first.err;
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo.gists__5ec7.bundle"));
  const Outcome restored =
      Worker({"restore", "--to", (dir_ / "restored").string(), "octo.gists/5ec7"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(
      MustGit((dir_ / "restored" / "octo.gists" / "5ec7.git").string(), {"show", "HEAD:notes.md"}),
      "secret notes\n");
  const Outcome again = Worker({"run"});
  EXPECT_THAT(again.err, HasSubstr(R"("backed_up":0,"unchanged":6)")) << again.err;

  // A destination not confirmed private gets no secret gist.
  const std::string bare = (dir_ / "dest.git").string();
  MustGit("", {"init", "--quiet", "--bare", "--initial-branch=main", bare});
  const Outcome git = Worker({"run"}, {"BACKUP_SINK=git", "BACKUP_REPO_PATH=" + bare,
                                       "REPOS_PATH=" + (dir_ / "clone").string(),
                                       "DB_PATH=" + (dir_ / "git.db").string()});
  ASSERT_EQ(git.status, 0) << git.out << git.err;
  EXPECT_THAT(git.err, HasSubstr(R"("withheld":1)")) << git.err;
  const std::string tree = MustGit(bare, {"ls-tree", "--name-only", "main"});
  EXPECT_THAT(tree, HasSubstr("octo.gists__0a1b.bundle"));
  EXPECT_THAT(tree, HasSubstr("alice.gists__b0b0.bundle"));
  EXPECT_THAT(tree, Not(HasSubstr("5ec7")));

  // Deleted, a gist goes missing: GitHub says so, and nothing was left out.
  hub_.RemoveGist("0a1b");
  const Outcome deleted = Worker({"run"});
  ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_THAT(deleted.err, HasSubstr(R"("missing":1,"newly_missing":1,"left_out":0)"))
      << deleted.err;
  EXPECT_THAT(deleted.err, HasSubstr("GitHub answers 404: the gist was deleted")) << deleted.err;
}

}  // namespace
}  // namespace stw::e2e
