// Runs against each kind of sink: the settings that point the worker at a
// fresh one, and where a stored archive's bytes can be read from outside
// the worker.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/s3_server.h"
#include "tests/support/temp_dir.h"

namespace stw::e2e {

enum class SinkKind { kLocal, kGit, kS3 };

inline std::string SinkName(const ::testing::TestParamInfo<SinkKind>& info) {
  switch (info.param) {
    case SinkKind::kLocal:
      return "Local";
    case SinkKind::kGit:
      return "Git";
    case SinkKind::kS3:
      return "S3";
  }
  return "";
}

// A sink of the kind under dir: the settings that store into it (the local
// sink's are the fixture's own), and the S3 server it needs.
class SinkUnderTest {
 public:
  SinkUnderTest(SinkKind kind, const stw::testing::TempDir& dir) : kind_(kind), dir_(dir.path()) {
    switch (kind) {
      case SinkKind::kLocal:
        break;
      case SinkKind::kGit: {
        const std::string destination = (dir_ / "destination.git").string();
        stw::testing::MustGit("", {"init", "--quiet", "--bare", "-b", "main", destination});
        settings_ = {"BACKUP_SINK=git", "BACKUP_REPO_PATH=" + destination,
                     "REPOS_PATH=" + (dir_ / "clone").string(),
                     "BACKUP_GIT_AUTHOR_NAME=Backup Worker",
                     "BACKUP_GIT_AUTHOR_EMAIL=backup@example.com"};
        break;
      }
      case SinkKind::kS3:
        store_.emplace(stw::testing::S3Server::Kind::kBehaviour, (dir_ / "store").string(),
                       std::vector<std::string>{"backups"});
        settings_ = stw::testing::WorkerSettings(*store_);
        break;
    }
  }

  const std::vector<std::string>& Settings() const { return settings_; }

  // What a new machine with the sink and the settings has of it: the git
  // sink's clone made afresh from the destination, so that only what was
  // committed and pushed is there. The local directory and the bucket are
  // the sink themselves.
  void CloneAfresh() const {
    if (kind_ != SinkKind::kGit) return;
    std::filesystem::remove_all(dir_ / "clone");
    stw::testing::MustGit(
        "", {"clone", "--quiet", (dir_ / "destination.git").string(), (dir_ / "clone").string()});
  }

  // A copy of the stored archive key, fetched as a person would (the file,
  // the destination's clone, the aws command line), at a path of its own.
  std::filesystem::path Fetch(const std::string& key) const {
    const std::filesystem::path copy = dir_ / ("fetched-" + key);
    switch (kind_) {
      case SinkKind::kLocal:
        std::filesystem::copy_file(dir_ / "archives" / key, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        break;
      case SinkKind::kGit:
        std::filesystem::copy_file(dir_ / "clone" / key, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        break;
      case SinkKind::kS3:
        stw::testing::Aws(*store_, {"s3", "cp", "s3://backups/" + key, copy.string()});
        break;
    }
    return copy;
  }

 private:
  SinkKind kind_;
  std::filesystem::path dir_;
  std::vector<std::string> settings_;
  std::optional<stw::testing::S3Server> store_;
};

}  // namespace stw::e2e
