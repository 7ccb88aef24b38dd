#include "tools/fakehub/fakehub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gitexec/gitexec.h"
#include "platform/text/strings.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace stw::fakehub {
namespace {

using ::testing::HasSubstr;

TEST(FakeHubTest, GeneratedRepositoriesCloneAndPushOverHTTP) {
  stw::testing::TempDir dir;
  FakeHub hub((dir / "repos").string());
  hub.Generate(2);
  hub.Start();
  const std::string clone = (dir / "clone").string();
  stw::testing::MustGit("", {"clone", "--quiet", hub.URL() + "/sample/repo-0002.git", clone});
  EXPECT_THAT(stw::testing::MustGit(clone, {"log", "--format=%s"}), HasSubstr("work on repo-0002"));

  // A push goes through the same protocol and moves the listing's pushed_at.
  hub.SetPushedAt("sample", "repo-0002", "");
  stw::testing::GitRepo repo(clone);
  repo.Commit({{"new.txt", "x"}}, "pushed");
  stw::testing::MustGit(clone, {"push", "--quiet", "origin", "HEAD:main"});
  const std::string head = std::string(text::TrimSpace(
      stw::testing::MustGit(hub.RepoDir("sample", "repo-0002"), {"rev-parse", "main"})));
  EXPECT_EQ(head, repo.Head());

  // A required header keeps everyone else out.
  hub.RequireGitAuthorization("Basic abc");
  gitexec::Runner git = stw::testing::FixtureGit();
  auto [result, err] =
      git.Run(Background(), "", {"ls-remote", hub.URL() + "/sample/repo-0001.git"});
  EXPECT_TRUE(err);
  git.Config.push_back({"http.extraHeader", "Authorization: Basic abc"});
  auto [allowed, allowed_err] =
      git.Run(Background(), "", {"ls-remote", hub.URL() + "/sample/repo-0001.git"});
  EXPECT_FALSE(allowed_err) << allowed_err.Message();
}

}  // namespace
}  // namespace stw::fakehub
