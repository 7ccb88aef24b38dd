// Repository filters by the built program: excluded names, forks and
// archived repositories are listed but never backed up, never missing and
// never pruned, and nothing is lost when a filter goes again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/local_backup.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;

class FiltersTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    for (const auto& [name, fork, archived] :
         {std::tuple{"tmp-one", false, false}, std::tuple{"forked", true, false},
          std::tuple{"old", false, true}}) {
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      meta.fork = fork;
      meta.archived = archived;
      meta.pushed_at = "2026-03-01T00:00:00Z";
      stw::testing::ServeRepo(hub_, (dir_ / "work" / name).string(), meta, {{"a.txt", name}});
    }
    LocalBackupTest::SetUp();
  }
};

TEST_F(FiltersTest, FilteredRepositoriesKeepTheirArchives) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  const std::vector<std::string> filters = {"BACKUP_EXCLUDE=Octo/tmp-*, octo/nothing-*",
                                            "BACKUP_SKIP_FORKS=true", "BACKUP_SKIP_ARCHIVED=true",
                                            "BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"};
  const Outcome dry = Worker({"run", "--dry-run"}, filters);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("GitHub lists 6 repositories, 3 in scope")) << dry.out;
  for (const std::string line :
       {"filtered  octo/forked   -        fork\n", "filtered  octo/old      -        archived\n",
        "filtered  octo/tmp-one  -        excluded by BACKUP_EXCLUDE pattern Octo/tmp-*\n"})
    EXPECT_THAT(dry.out, HasSubstr(line)) << line << dry.out;

  // Pushes to filtered repositories are not backed up; nothing of theirs
  // goes missing or is pruned.
  PushChange("old", "more\n", "2026-04-01T00:00:00Z");
  const Outcome filtered = Worker({"run"}, filters);
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_THAT(
      filtered.err,
      HasSubstr(
          R"("listed":6,"in_scope":3,"backed_up":0,"unchanged":3,"empty":0,"too_large":0,"failed":0,"withheld":0,"deferred":0,"missing":0,"newly_missing":0,"left_out":0,"pruned":0)"))
      << filtered.err;
  for (const char* key : {"octo__tmp-one.bundle", "octo__forked.bundle", "octo__old.bundle"})
    EXPECT_TRUE(fs::exists(dir_ / "archives" / key)) << key;

  // Without the filters the archived repository's push is caught up.
  const Outcome again = Worker({"run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr(R"("listed":6,"in_scope":6,"backed_up":1,"unchanged":5)"))
      << again.err;

  const Outcome bad = Worker({"run"}, {"BACKUP_EXCLUDE=tmp-*"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err,
              HasSubstr(R"(BACKUP_EXCLUDE: pattern \"tmp-*\" must be owner/name (one \"/\"))"))
      << bad.err;
}

}  // namespace
}  // namespace stw::e2e
