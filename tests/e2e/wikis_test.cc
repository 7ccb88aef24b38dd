// Wikis by the built program: backed up beside their repositories when
// BACKUP_WIKIS=true, archived again only when their refs change, recorded
// as empty while GitHub has no pages for them, verified, restored, and
// missing and pruned together with their repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/strings.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using stw::testing::MustGit;

class WikisTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    // alpha and gone have wikis with pages; beta and empty are offered a
    // wiki nobody wrote; plain has wikis turned off.
    for (const char* name : {"gone", "plain"}) {
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      meta.pushed_at = "2026-03-01T00:00:00Z";
      meta.has_wiki = std::string(name) != "plain";
      stw::testing::ServeRepo(hub_, (dir_ / "work" / name).string(), meta, {{"a.txt", name}});
    }
    for (const char* name : {"alpha", "gone"}) {
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      meta.pushed_at = "2026-03-01T00:00:00Z";
      meta.wiki = true;
      hub_.AddRepo(meta);
      EditWiki(name, "Home.md", std::string("# ") + name + " wiki\n");
    }
  }

  // Commits a page to octo/<name>'s wiki on the fake GitHub.
  std::string EditWiki(const std::string& name, const std::string& page,
                       const std::string& content) {
    const fs::path work = dir_ / "wiki-work" / name;
    if (!fs::exists(work)) {
      fs::create_directories(work);
      MustGit(work.string(), {"init", "--quiet", "--initial-branch=master"});
    }
    stw::testing::GitRepo repo(work.string());
    const std::string commit = repo.Commit({{page, content}}, "edit " + page);
    MustGit(work.string(), {"push", "--quiet", hub_.WikiDir("octo", name), "HEAD:master"});
    return commit;
  }

  // The JSON fields of the first log line with message, from its first field on.
  static std::string LogLine(const std::string& log, const std::string& message) {
    const size_t at = log.find("\"msg\":\"" + message + "\"");
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
  }

  // The line of the dry-run table for a repository or wiki, its padding
  // squeezed to single blanks.
  static std::string Row(const std::string& report, const std::string& name) {
    for (const auto& line : text::Split(report, '\n')) {
      std::string squeezed;
      for (char c : line) {
        if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
      }
      if (squeezed.find(" " + name + " ") != std::string::npos) return squeezed;
    }
    return "";
  }

  std::vector<std::string> Wikis(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), "BACKUP_WIKIS=true");
    return more;
  }

  bool Stored(const std::string& key) const { return fs::exists(dir_ / "archives" / key); }
};

TEST_F(WikisTest, WikisAreBackedUpBesideTheirRepositoriesAndComeBack) {
  const Outcome first = Worker({"run"}, Wikis());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(
      LogLine(first.err, "Wikis finished"),
      HasSubstr(
          R"("in_scope":4,"backed_up":2,"unchanged":0,"without_pages":2,"too_large":0,"failed":0,"withheld":0,"missing":0,"newly_missing":0,"pruned":0)"))
      << first.err;
  // The repositories' own counters do not count wikis.
  EXPECT_THAT(LogLine(first.err, "Backup finished"),
              HasSubstr(R"("listed":5,"in_scope":5,"backed_up":4,"unchanged":0,"empty":1)"))
      << first.err;
  EXPECT_TRUE(Stored("octo__alpha.wiki.bundle") && Stored("octo__gone.wiki.bundle"));
  EXPECT_FALSE(Stored("octo__beta.wiki.bundle") || Stored("octo__plain.wiki.bundle"));

  // Nothing changed: one refs listing per wiki, no archive.
  const Outcome unchanged = Worker({"run"}, Wikis());
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  EXPECT_THAT(LogLine(unchanged.err, "Wikis finished"),
              HasSubstr(R"("in_scope":4,"backed_up":0,"unchanged":2,"without_pages":2)"))
      << unchanged.err;
  EXPECT_THAT(unchanged.err, Not(HasSubstr("Backing up"))) << unchanged.err;

  // An edited page archives that wiki again, and nothing else.
  const std::string edited = EditWiki("alpha", "Setup.md", "install it\n");
  const Outcome dry = Worker({"run", "--dry-run"}, Wikis());
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Row(dry.out, "octo/alpha.wiki"),
            "backup octo/alpha.wiki - the wiki changed since the last backup");
  EXPECT_EQ(Row(dry.out, "octo/gone.wiki"),
            "skip octo/gone.wiki - unchanged since the last backup");
  EXPECT_EQ(Row(dry.out, "octo/beta.wiki"),
            "skip octo/beta.wiki - GitHub has no pages for this wiki");
  EXPECT_THAT(
      dry.out,
      HasSubstr(
          "Wikis: 1 to back up, 1 unchanged, 2 without pages, 0 withheld, 0 missing, 0 to prune.\n"))
      << dry.out;
  const Outcome again = Worker({"run"}, Wikis());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(LogLine(again.err, "Wikis finished"), HasSubstr(R"("backed_up":1,"unchanged":1)"))
      << again.err;
  EXPECT_THAT(LogLine(again.err, "Backup finished"), HasSubstr(R"("backed_up":0,"unchanged":5)"))
      << again.err;

  // verify reads the wikis' archives back; restore brings every page back.
  const Outcome verified = Worker({"verify"});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("octo__alpha.wiki.bundle")) << verified.out;
  const std::string to = (dir_ / "restored").string();
  const Outcome restored = Worker({"restore", "--to", to, "octo/alpha.wiki"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  const std::string wiki = to + "/octo/alpha.wiki.git";
  EXPECT_EQ(MustGit(wiki, {"rev-parse", "refs/heads/master"}), edited + "\n");
  EXPECT_EQ(MustGit(wiki, {"show", "master:Setup.md"}), "install it\n");
  EXPECT_EQ(MustGit(wiki, {"show", "master:Home.md"}), "# alpha wiki\n");

  // Without the setting the recorded wikis stay as they are: not missing,
  // not counted, not pruned.
  const Outcome off = Worker({"run"}, {"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(LogLine(off.err, "Wikis finished"), "") << off.err;
  EXPECT_TRUE(Stored("octo__alpha.wiki.bundle") && Stored("octo__gone.wiki.bundle"));
}

// A forced run over a wiki that did not change makes and checks it again
// and keeps the stored one, so its previous generation stays.
TEST_F(WikisTest, AForcedRunKeepsAnUnchangedWikisPreviousGeneration) {
  ASSERT_EQ(Worker({"run"}, Wikis()).status, 0);
  const std::string first = MustGit(hub_.WikiDir("octo", "alpha"), {"rev-parse", "master"});
  const std::string edited = EditWiki("alpha", "Setup.md", "install it\n") + "\n";
  ASSERT_EQ(Worker({"run"}, Wikis()).status, 0);

  const Outcome forced = Worker({"run", "--force"}, Wikis());
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.err, HasSubstr(R"(so it is kept","service":"stowline-worker",)"
                                    R"("repository":"octo/alpha.wiki")"))
      << forced.err;
  const auto restored = [&](const std::string& to, const std::vector<std::string>& generation) {
    std::vector<std::string> args = {"restore", "--to", (dir_ / to).string()};
    args.insert(args.end(), generation.begin(), generation.end());
    args.emplace_back("octo/alpha.wiki");
    const Outcome restore = Worker(args);
    EXPECT_EQ(restore.status, 0) << restore.out;
    return MustGit((dir_ / to / "octo" / "alpha.wiki.git").string(), {"rev-parse", "master"});
  };
  EXPECT_EQ(restored("current", {}), edited);
  EXPECT_EQ(restored("previous", {"--generation", "prev"}), first);
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

TEST_F(WikisTest, AWikiGoesMissingAndIsPrunedWithItsRepository) {
  const std::vector<std::string> prune =
      Wikis({"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns", "BACKUP_EXCLUDE=octo/alpha"});
  ASSERT_EQ(Worker({"run"}, Wikis()).status, 0);
  hub_.RemoveRepo("octo", "gone");

  const Outcome missing = Worker({"run"}, prune);
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_THAT(LogLine(missing.err, "Wikis finished"),
              HasSubstr(R"("missing":1,"newly_missing":1,"pruned":0)"))
      << missing.err;
  EXPECT_THAT(missing.err,
              HasSubstr("Wiki's repository is no longer listed by GitHub; the wiki's archive "
                        "is retained"))
      << missing.err;
  EXPECT_TRUE(Stored("octo__gone.bundle") && Stored("octo__gone.wiki.bundle"));

  // GitHub answers 404 for the repository: both archives go. The filtered
  // repository's wiki keeps its archive.
  const Outcome pruned = Worker({"run"}, prune);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(LogLine(pruned.err, "Wikis finished"),
              HasSubstr(R"("missing":1,"newly_missing":0,"pruned":1)"))
      << pruned.err;
  EXPECT_THAT(LogLine(pruned.err, "Backup finished"), HasSubstr(R"("pruned":1)")) << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("Wiki archive pruned: its repository has been missing since "))
      << pruned.err;
  EXPECT_FALSE(Stored("octo__gone.bundle") || Stored("octo__gone.wiki.bundle"));
  EXPECT_TRUE(Stored("octo__alpha.bundle") && Stored("octo__alpha.wiki.bundle"));
}

}  // namespace
}  // namespace stw::e2e
