// Starred repositories backed up by the built program: one under
// BACKUP_STARRED_MAX_SIZE backed up and restored, one over it skipped with a
// warning naming it and its size, an unstarred one gone missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using stw::testing::MustGit;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(LocalBackupTest, StarredRepositoriesAreBackedUpUpToTheirLimit) {
  hub_.AddToken("octo-token", "octo");
  fakehub::RepoMeta lib;
  lib.owner = "other";
  lib.name = "lib";
  stw::testing::ServeRepo(hub_, (dir_ / "work" / "lib").string(), lib, {{"lib.c", "int x;\n"}});
  fakehub::RepoMeta kernel;
  kernel.owner = "other";
  kernel.name = "kernel";
  kernel.size_kib = int64_t{3} << 20;  // 3 GiB
  kernel.has_git = false;
  hub_.AddRepo(kernel);
  for (const char* name : {"lib", "kernel"}) hub_.Star("octo", "other", name);
  hub_.Star("octo", "octo", "alpha");  // listed by its organization already
  settings_ = {"BACKUP_STARRED=true", "GITHUB_TOKEN_PERSONAL=octo-token"};

  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(
      first.err,
      HasSubstr(
          R"("msg":"Starred repository skipped: larger than BACKUP_STARRED_MAX_SIZE","service":"stowline-worker","repository":"other/kernel","size":"3.0 GiB","limit":"1.0 GiB")"))
      << first.err;
  EXPECT_THAT(first.err,
              HasSubstr(R"("listed":5,"in_scope":4,"backed_up":3,"unchanged":0,"empty":1)"))
      << first.err;
  const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string(), "other/lib"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(MustGit((dir_ / "restored" / "other" / "lib.git").string(), {"rev-parse", "HEAD"}),
            MustGit(hub_.RepoDir("other", "lib"), {"rev-parse", "HEAD"}));

  // Unstarred, it goes missing: GitHub still has it, but it is no longer
  // the token owner's to back up, so the listing left nothing out.
  hub_.Unstar("octo", "other", "lib");
  const Outcome unstarred = Worker({"run"});
  ASSERT_EQ(unstarred.status, 0) << unstarred.out << unstarred.err;
  EXPECT_THAT(unstarred.err, HasSubstr(R"("missing":1,"newly_missing":1,"left_out":0)"))
      << unstarred.err;
  EXPECT_THAT(unstarred.err, Not(HasSubstr("GitHub still has")));

  // Without a token of its own the starred list cannot be read.
  settings_ = {"BACKUP_STARRED=true"};
  const Outcome tokenless = Worker({"run"});
  EXPECT_EQ(tokenless.status, 1);
  EXPECT_THAT(tokenless.err, HasSubstr("BACKUP_STARRED=true lists what a token's owner starred"));
}

}  // namespace
}  // namespace stw::e2e
