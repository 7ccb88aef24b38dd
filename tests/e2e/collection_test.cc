// What a killed run stored before its row named it, and who removes it: a
// run killed at each sync of the state (strace) leaves files no row names,
// and the next clean run removes every one of them; a failed run removes
// none, and no run removes a file of another tool or of another state
// sharing the sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/local_backup.h"
#include "tests/e2e/strace.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kLine = R"("msg":"Stored keys no row reaches are removed")";

// Where the kill leaves a file no row names: an increment stored before
// its row, a kept generation's copy before its row, a release asset put
// before its manifest.
enum class Point { kIncrement, kGeneration, kAsset };

std::string PointName(const ::testing::TestParamInfo<Point>& info) {
  switch (info.param) {
    case Point::kIncrement:
      return "Increment";
    case Point::kGeneration:
      return "Generation";
    case Point::kAsset:
      return "Asset";
  }
  return "";
}

// Files of another tool, and of another state's repository in the same
// directory: never this worker's to remove.
const std::vector<std::string> kForeign = {"notes.txt", "octo__alpha.notes", "acme__gamma.bundle",
                                           "acme__gamma.bundle.inc-0009"};

class CollectionTest : public LocalBackupTest, public ::testing::WithParamInterface<Point> {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    if (GetParam() == Point::kGeneration) settings_ = {"BACKUP_CACHE=false", "BACKUP_KEEP_LAST=5"};
    if (GetParam() == Point::kAsset) {
      fakehub::Metadata m;
      m.releases = {{7, "v1", "One", ""}};
      hub_.SetMetadata("octo", "alpha", m);
      hub_.AddReleaseAsset("octo", "alpha", 7, "tool.tar.gz", "first build");
      settings_ = {"BACKUP_RELEASE_ASSETS=true"};
    }
    const Outcome first = Worker({"run"});
    ASSERT_EQ(first.status, 0) << first.err;
    PushChange("alpha", "two", "2026-03-02T00:00:00Z");
    if (GetParam() == Point::kAsset) {
      hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& m) {
        m.releases.push_back({8, "v2", "Two", ""});
      });
      hub_.AddReleaseAsset("octo", "alpha", 8, "tool.tar.gz", "second build");
    }
    for (const std::string& name : kForeign) dir_.Write("archives/" + name, "not the worker's");
    Snapshot();
  }

  // The stored files of this worker's naming that no row of the state
  // names (an archive, a link of a chain or generation, a manifest's
  // entry, or the archive whose record a file is); the sink's own files
  // and the foreign ones left out.
  std::vector<std::string> Unnamed() {
    // The side tables a state file has are made as rows first need them.
    const std::string tables = Sql("SELECT group_concat(name, ' ') FROM sqlite_master");
    std::string texts = "SELECT archive_key AS t FROM worker_repo_state";
    for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
             {"worker_repo_chains", "chain"},
             {"worker_repo_generations", "generations"},
             {"worker_repo_refs", "refs_fingerprint"},
             {"worker_repo_assets", "manifest"},
             {"worker_repo_lfs", "manifest"}}) {
      if (tables.find(table) != std::string::npos)
        texts += " UNION ALL SELECT " + column + " FROM " + table;
    }
    std::vector<std::string> unnamed;
    for (const auto& entry : fs::directory_iterator(dir_ / "archives")) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".sha256") || name.ends_with(".prev") || name.starts_with(".~stw-") ||
          name == "stowline.records" ||
          std::find(kForeign.begin(), kForeign.end(), name) != kForeign.end())
        continue;
      const std::string named = name.ends_with(".record") ? name.substr(0, name.size() - 7) : name;
      const std::string count =
          Sql("SELECT count(*) FROM (" + texts + ") WHERE t = '" + named + "' OR instr(t, ' " +
              named + " ') > 0 OR instr(t, '\"" + named + "\"') > 0");
      if (count == "0\n") unnamed.push_back(name);
    }
    std::sort(unnamed.begin(), unnamed.end());
    return unnamed;
  }

  // What the next run is to store of its own, so that it cannot put a file
  // the kill left under the same key again: a new full bundle rather than
  // the increment, no more the release whose asset was left.
  std::vector<std::string> NextRun() {
    if (GetParam() == Point::kAsset) {
      hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& m) { m.releases.resize(1); });
    }
    return GetParam() == Point::kIncrement ? std::vector<std::string>{"run", "--force"}
                                           : std::vector<std::string>{"run"};
  }

  void UndoNextRun() {
    if (GetParam() == Point::kAsset) {
      hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& m) {
        m.releases.push_back({8, "v2", "Two", ""});
      });
    }
  }
};

TEST_P(CollectionTest, WhatAKillLeftIsRemovedByTheNextCleanRunOnly) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace processes on this machine";
  bool left_some = false;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at state sync " + std::to_string(n));
    Restore();
    // SQLite syncs with fdatasync; nothing else in a run does.
    const Outcome killed =
        WorkerUnder(Inject("fdatasync", "signal=KILL", n, dir_ / "trace"), {"run"});
    const bool hit = Injected(dir_ / "trace");
    ASSERT_TRUE(hit || n > 1) << "the kill never reached the worker";
    const std::vector<std::string> left = Unnamed();
    const std::vector<std::string> next = NextRun();
    if (!left.empty() && !left_some) {
      left_some = true;
      // A run that fails removes nothing, whatever failed.
      hub_.AddFault("/octo/alpha.git/", fakehub::Fault{.status = 503});
      const Outcome failed = Worker(next);
      EXPECT_EQ(failed.status, 1) << failed.err;
      EXPECT_THAT(failed.err, Not(HasSubstr(kLine)));
      for (const std::string& name : left)
        EXPECT_TRUE(fs::exists(dir_ / "archives" / name)) << name;
      hub_.ClearFaults();
    }
    const Outcome clean = Worker(next);
    ASSERT_EQ(clean.status, 0) << killed.err << clean.err;
    EXPECT_EQ(Unnamed(), std::vector<std::string>{});
    for (const std::string& name : left) EXPECT_THAT(clean.err, HasSubstr(name));
    for (const std::string& name : kForeign)
      EXPECT_TRUE(fs::exists(dir_ / "archives" / name)) << name;
    EXPECT_EQ(Worker({"verify"}).status, 0);
    UndoNextRun();
    if (HasFailure() || !hit) break;
    ASSERT_LT(n, 60) << "the kill never stopped showing";
  }
  EXPECT_TRUE(left_some) << "no kill left a file that no row names";
}

INSTANTIATE_TEST_SUITE_P(Points, CollectionTest,
                         ::testing::Values(Point::kIncrement, Point::kGeneration, Point::kAsset),
                         PointName);

}  // namespace
}  // namespace stw::e2e
