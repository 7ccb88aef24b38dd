// A set of name changes in one directory that is applied whole or not at
// all: each change keeps what the name held aside (a ".~stw-" name) until
// Commit, and the changes are undone in reverse order when the set is
// dropped uncommitted. Each change is one rename, so a crash between two
// changes leaves every name either as it was or as it is meant to be; what
// was kept aside is then a ".~stw-" file left for the clean-up of old
// temporary files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::sink {

class DirChanges {
 public:
  // dir and dir_fd name the directory, held open by the caller for the
  // set's lifetime.
  DirChanges(std::string dir, int dir_fd) : dir_(std::move(dir)), dir_fd_(dir_fd) {}
  ~DirChanges();
  DirChanges(const DirChanges&) = delete;
  DirChanges& operator=(const DirChanges&) = delete;

  // name no longer exists (nothing to do when it does not).
  Status Remove(const std::string& name);
  // The file staged under the name staged (in the same directory) becomes
  // name. What name held stays in place until the rename replaces it.
  Status Install(const std::string& staged, const std::string& name);
  // The changes stay; what was kept aside goes.
  void Commit();

 private:
  struct Change {
    std::string name;
    std::string kept;  // empty: the name did not exist before
  };
  Result<std::string> KeepAside(const std::string& name, bool in_place);
  void Undo();

  std::string dir_;
  int dir_fd_;
  std::vector<Change> done_;
  bool committed_ = false;
};

// A new ".~stw-" name in the directory for the same content as name: a hard
// link, or a copy (written now, so its age is that of the copy) where the
// file system has no hard links; empty when name does not exist. dir and
// dir_fd name the same directory.
Result<std::string> StageLink(const std::string& dir, int dir_fd, const std::string& name);

}  // namespace stw::sink
