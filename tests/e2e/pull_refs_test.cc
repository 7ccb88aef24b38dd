// Pull-request heads backed up by the built program: every
// refs/pull/<number>/head of the source restored and no trial merge, from a
// fresh clone and from kept mirrors; a push to a pull request, which moves
// no push time, found once its repository's last listing is a day old.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/strings.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using stw::testing::MustGit;
using ::testing::HasSubstr;
using ::testing::Not;

class PullRefsTest : public LocalBackupTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    settings_ = {"BACKUP_PULL_REFS=true"};
    if (!GetParam()) settings_.emplace_back("BACKUP_CACHE=false");
  }

  static std::string PullRefs(const std::string& repository) {
    return MustGit(repository, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/pull"});
  }
  std::string SourceHeads(const std::string& name) const {
    std::string heads;
    for (const auto& line : text::Split(PullRefs(hub_.RepoDir("octo", name)), '\n')) {
      if (line.ends_with("/head")) heads += line + "\n";
    }
    return heads;
  }
  // The pull-request refs of octo/<name> restored into a fresh directory.
  std::string Restored(const std::string& to, const std::string& name) {
    const Outcome restored = Worker({"restore", "--to", (dir_ / to).string(), "octo/" + name});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    return PullRefs((dir_ / to / "octo" / (name + ".git")).string());
  }
};

TEST_P(PullRefsTest, EveryPullRequestHeadIsRestoredAndAPushToOneIsFoundDaily) {
  hub_.PushPullRequest("octo", "alpha", 1);
  hub_.PushPullRequest("octo", "alpha", 2);
  hub_.PushPullRequest("octo", "beta", 7);
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  for (const char* name : {"alpha", "beta"}) {
    const std::string restored = Restored(std::string("first-") + name, name);
    EXPECT_EQ(restored, SourceHeads(name)) << name;
    EXPECT_THAT(restored, Not(HasSubstr("/merge")));
  }

  // A push to pull request 1 moves no push time: the next run, within the
  // day, lists nothing and stores nothing.
  const std::string pushed = hub_.PushPullRequest("octo", "alpha", 1);
  const Outcome quiet = Worker({"run"});
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_THAT(quiet.err, HasSubstr(R"("backed_up":0,"unchanged":3)")) << quiet.err;

  // A day later (the recorded listing aged by hand), it is found and stored.
  Sql("UPDATE worker_repo_pull_refs SET pull_refs = substr(pull_refs, 1, 65) || "
      "'2026-01-01T00:00:00Z'");
  const Outcome dry = Worker({"run", "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("pull request refs changed since the last backup")) << dry.out;
  const Outcome day = Worker({"run"});
  ASSERT_EQ(day.status, 0) << day.out << day.err;
  EXPECT_THAT(day.err, HasSubstr(R"("backed_up":1,"unchanged":2)")) << day.err;
  const std::string restored = Restored("day", "alpha");
  EXPECT_EQ(restored, SourceHeads("alpha"));
  EXPECT_THAT(restored, HasSubstr(pushed + " refs/pull/1/head"));
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, PullRefsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "KeptMirrors" : "FreshClones";
                         });

}  // namespace
}  // namespace stw::e2e
