// Real git repositories made for tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/gitexec/gitexec.h"

namespace stw::testing {

// A runner with a fixed identity and no user configuration, for making
// fixtures.
gitexec::Runner FixtureGit();

// Runs git and fails the test (by exception) when it fails; returns stdout.
std::string MustGit(const std::string& dir, const std::vector<std::string>& args);

// A work tree repository at dir on branch "main".
class GitRepo {
 public:
  explicit GitRepo(std::string dir);
  const std::string& dir() const { return dir_; }
  // Writes the files, commits them and returns the commit's object name.
  std::string Commit(const std::map<std::string, std::string>& files, const std::string& message);
  void Branch(const std::string& name);
  void Tag(const std::string& name, bool annotated);
  std::string Head() const;
  // A bare clone at path, as a remote to clone from.
  void CloneBare(const std::string& path) const;

 private:
  std::string dir_;
};

}  // namespace stw::testing
