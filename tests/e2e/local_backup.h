// A fake GitHub with the repositories octo/alpha, octo/beta and octo/empty,
// and the worker set up to back them up into a local directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/e2e/binary_runner.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::e2e {

namespace fs = std::filesystem;

class LocalBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "archives");
    for (const char* name : {"alpha", "beta"}) {
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      meta.pushed_at = "2026-03-01T00:00:00Z";
      stw::testing::ServeRepo(hub_, (dir_ / "work" / name).string(), meta,
                              {{"README.md", std::string("# ") + name + "\n"}});
    }
    fakehub::RepoMeta empty;
    empty.owner = "octo";
    empty.name = "empty";
    hub_.AddRepo(empty);
    hub_.Start();
    dir_.Write("worker.env", "");
  }

  Outcome Worker(std::vector<std::string> args, std::vector<std::string> extra = {},
                 std::function<void(int)> on_start = nullptr,
                 std::function<void(const std::string&)> on_err = nullptr) {
    return RunWorker(args, Env(extra), "", std::move(on_start), std::move(on_err));
  }

  // The worker started by another program (strace), whose arguments come
  // first.
  Outcome WorkerUnder(const std::vector<std::string>& wrapper, std::vector<std::string> args) {
    return RunWorkerUnder(wrapper, args, Env({}));
  }

  // The private repository octo/secret, which the personal token token
  // reaches; its work tree.
  stw::testing::GitRepo ServeSecret(const std::string& token) {
    hub_.AddToken(token, "octo");
    fakehub::RepoMeta secret;
    secret.owner = "octo";
    secret.name = "secret";
    secret.is_private = true;
    return stw::testing::ServeRepo(hub_, (dir_ / "work" / "secret").string(), secret,
                                   {{"key.txt", "private"}});
  }

  // Commits to octo/<name> and pushes it to the fake GitHub with a new push
  // time, so that the next run backs it up.
  void PushChange(const std::string& name, const std::string& content,
                  const std::string& pushed_at) {
    stw::testing::GitRepo work((dir_ / "work" / name).string());
    work.Commit({{"change.txt", content}}, "change");
    stw::testing::MustGit(work.dir(), {"push", "--quiet", hub_.RepoDir("octo", name), "HEAD:main"});
    hub_.SetPushedAt("octo", name, pushed_at);
  }

  // Keeps the sink's directory and the state file as they are now, for
  // Restore to go back to.
  void Snapshot() {
    fs::create_directories(dir_ / "snapshot");
    fs::copy(dir_ / "archives", dir_ / "snapshot" / "archives", fs::copy_options::recursive);
    fs::copy(dir_ / "app.db", dir_ / "snapshot" / "app.db");
  }
  void Restore() {
    fs::remove_all(dir_ / "archives");
    for (const char* name : {"app.db", "app.db-journal"}) fs::remove(dir_ / name);
    fs::copy(dir_ / "snapshot" / "archives", dir_ / "archives", fs::copy_options::recursive);
    fs::copy(dir_ / "snapshot" / "app.db", dir_ / "app.db");
  }

  // A file of a stored metadata archive, unpacked by tar.
  std::string Unpacked(const std::string& key, const std::string& file) {
    const fs::path to = dir_ / "unpacked" / key;
    fs::remove_all(to);
    fs::create_directories(to);
    process::Options tar;
    tar.path = "tar";
    tar.args = {"-xzf", (dir_ / "archives" / key).string(), "-C", to.string()};
    tar.env = process::InheritedEnvironment();
    EXPECT_EQ(process::Run(Background(), tar).exit_code, 0);
    std::ifstream in(to / file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs one statement against the worker's state file with the sqlite3
  // program; what it prints.
  std::string Sql(const std::string& statement) const {
    process::Options sqlite;
    sqlite.path = "sqlite3";
    sqlite.args = {(dir_ / "app.db").string(), statement};
    sqlite.env = process::InheritedEnvironment();
    std::string out;
    sqlite.on_stdout = [&out](std::string_view s) { out += s; };
    EXPECT_EQ(process::Run(Background(), sqlite).exit_code, 0) << statement;
    return out;
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"ENV_FILE=" + (dir_ / "worker.env").string(),
                                    "BACKUP_SINK=local",
                                    "BACKUP_LOCAL_DIR=" + (dir_ / "archives").string(),
                                    "DB_PATH=" + (dir_ / "app.db").string(),
                                    "BACKUP_WORK_DIR=" + (dir_ / "work-tmp").string(),
                                    "GITHUB_API_URL=" + hub_.URL(),
                                    "ORG_ACCOUNT=octo",
                                    "GITHUB_TOKEN_PERSONAL=",
                                    "GITHUB_TOKEN_PRIVATE=",
                                    "BACKUP_REPO_PATH=",
                                    "LOG_LEVEL=info"};
    env.insert(env.end(), settings_.begin(), settings_.end());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Settings every run of a test gets, after the fixture's own.
  std::vector<std::string> settings_;

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
};

}  // namespace stw::e2e
