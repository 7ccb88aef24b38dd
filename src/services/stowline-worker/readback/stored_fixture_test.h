// What verify's and restore's unit tests read back: real git bundles of one
// small history (three commits on main), stored in the in-memory sink and
// recorded in a real state file, whole or as a chain of increments.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/sink/fake_sink_test.h"
#include "services/stowline-worker/state/chain.h"
#include "services/stowline-worker/state/generations.h"
#include "services/stowline-worker/state/state.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace stw::readback::testing {

// The bundles, made once for every test: full[i] holds the history up to
// commit i (HEAD and main), inc[i] only what commit i adds to commit i-1.
struct History {
  stw::testing::TempDir dir;
  std::string commits[4];  // [1], [2], [3]
  std::string full[4], inc[4];

  History() {
    stw::testing::GitRepo repo((dir / "src").string());
    for (int i = 1; i <= 3; ++i) {
      commits[i] =
          repo.Commit({{"file.txt", std::to_string(i) + "\n"}}, "change " + std::to_string(i));
      full[i] = Bundle(repo, "full" + std::to_string(i), {"--all"});
      if (i > 1) inc[i] = Bundle(repo, "inc" + std::to_string(i), {"main", "^" + commits[i - 1]});
    }
  }

  // The bytes of a bundle of args.
  std::string Bundle(const stw::testing::GitRepo& repo, const std::string& name,
                     std::vector<std::string> args) const {
    const std::string path = (dir / (name + ".bundle")).string();
    args.insert(args.begin(), {"bundle", "create", path});
    stw::testing::MustGit(repo.dir(), args);
    return stw::testing::ReadFile(path);
  }
};

// Public, so that the tests' tables of cases can record through it.
class StoredFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() { history_ = new History(); }
  static void TearDownTestSuite() {
    delete history_;
    history_ = nullptr;
  }

  void SetUp() override {
    auto store = state::SQLite::OpenSQLite(Background(), (dir_ / "state.db").string(), false);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
  }

  static const History& history() { return *history_; }

  // Stores content under key; the link that records it.
  state::Link Put(const std::string& key, const std::string& content, state::Refs changes = {}) {
    sink_.objects[key] = content;
    return {key, crypto::Sha256Hex(content), static_cast<int64_t>(content.size()),
            std::move(changes)};
  }

  // The row of name (owner/repo) whose current archive is full.
  static state::Repo Row(const std::string& name, const state::Link& full) {
    state::Repo row;
    row.FullName = name;
    row.DisplayName = name;
    row.ArchiveFormat = "bundle";
    row.ArchiveKey = full.Key;
    row.ArchiveSHA256 = full.SHA256;
    row.ArchiveSize = full.Size;
    row.Status = state::kOK;
    row.DefaultBranch = "main";
    return row;
  }

  // name's archive kept as the full bundle of commit 1 and the increments
  // of commits 2 and 3.
  state::Repo ChainRow(const std::string& name) {
    const std::string key = KeyOf(name);
    state::Repo row = Row(name, Put(key, history().full[1]));
    row.Chain.Links.push_back(
        {row.ArchiveKey,
         row.ArchiveSHA256,
         row.ArchiveSize,
         {{"HEAD", history().commits[1]}, {"refs/heads/main", history().commits[1]}}});
    for (int i = 2; i <= 3; ++i) {
      row.Chain.Links.push_back(
          Put(state::IncrementKey(key, i - 1), history().inc[i],
              {{"HEAD", history().commits[i]}, {"refs/heads/main", history().commits[i]}}));
    }
    return row;
  }

  // A generation a retention policy keeps of the whole archive of commit,
  // stored on day of March 2026.
  state::Generation Kept(const std::string& name, int commit, int day) {
    const auto made = std::chrono::sys_days(std::chrono::year(2026) / 3 / day);
    const std::string key = KeyOf(name) + ".gen-" + std::to_string(day);
    return {made, {Put(key, history().full[commit])}};
  }

  static std::string KeyOf(const std::string& name) {
    return name.substr(0, name.find('/')) + "__" + name.substr(name.find('/') + 1) + ".bundle";
  }

  void Save(const state::Repo& row) {
    ASSERT_TRUE(store_->Save(Background(), row).has_value()) << row.FullName;
  }

  archive::Maker Maker() const {
    return {stw::testing::FixtureGit(), {}, (dir_ / "work").string()};
  }

  // The line the table printed for this repository and archive key
  // ("RESULT REPOSITORY ARCHIVE DETAIL"); empty when there is none.
  std::string LineOf(const std::string& repo, const std::string& key) const {
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string result, shown_repo, shown_key;
      if (words >> result >> shown_repo >> shown_key && shown_repo == repo && shown_key == key)
        return line;
    }
    return "";
  }

  stw::testing::TempDir dir_;
  sink::testing::FakeSink sink_;
  std::unique_ptr<state::SQLite> store_;
  std::ostringstream out_;

 private:
  static inline History* history_ = nullptr;
};

}  // namespace stw::readback::testing
