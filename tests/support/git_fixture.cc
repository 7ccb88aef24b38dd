/*
 * Builds real repositories by running git through a runner that ignores the machine's system and
 * global configuration. MustGit turns a failed command into an exception, and GitRepo runs its
 * commands through it, so a fixture does not continue past a failed step. Constructing a GitRepo
 * creates and initialises its directory, which the other steps need.
 */
#include "tests/support/git_fixture.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/text/strings.h"

namespace stw::testing {

namespace fs = std::filesystem;

gitexec::Runner FixtureGit() {
  gitexec::Runner git;
  // With both configuration files switched off, a developer's own settings, such as commit
  // signing, cannot change a fixture.
  git.Env = {"GIT_AUTHOR_NAME=Fixture",    "GIT_AUTHOR_EMAIL=fixture@example.com",
             "GIT_COMMITTER_NAME=Fixture", "GIT_COMMITTER_EMAIL=fixture@example.com",
             "GIT_CONFIG_NOSYSTEM=1",      "GIT_CONFIG_GLOBAL=/dev/null"};
  git.Config = {{"init.defaultBranch", "main"}, {"advice.detachedHead", "false"}};
  return git;
}

std::string MustGit(const std::string& dir, const std::vector<std::string>& args) {
  auto [result, err] = FixtureGit().Run(Background(), dir, args);
  if (err) throw std::runtime_error(err.Message());
  return result.Stdout;
}

GitRepo::GitRepo(std::string dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  MustGit(dir_, {"init", "--quiet", "--initial-branch=main"});
}

std::string GitRepo::Commit(const std::map<std::string, std::string>& files,
                            const std::string& message) {
  for (const auto& [name, content] : files) {
    const fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  MustGit(dir_, {"add", "--all"});
  // Without --allow-empty git fails when the files match the last commit or the map is empty.
  MustGit(dir_, {"commit", "--quiet", "--allow-empty", "-m", message});
  return Head();
}

void GitRepo::Branch(const std::string& name) { MustGit(dir_, {"branch", name}); }

void GitRepo::Tag(const std::string& name, bool annotated) {
  if (annotated) {
    MustGit(dir_, {"tag", "-a", "-m", "tag " + name, name});
  } else {
    MustGit(dir_, {"tag", name});
  }
}

std::string GitRepo::Head() const {
  // rev-parse ends its output with a newline, which is trimmed so that names compare equal.
  return std::string(text::TrimSpace(MustGit(dir_, {"rev-parse", "HEAD"})));
}

void GitRepo::CloneBare(const std::string& path) const {
  MustGit("", {"clone", "--bare", "--quiet", "--", dir_, path});
}

}  // namespace stw::testing
