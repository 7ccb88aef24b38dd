/*
 * Commits the files and clones them bare into the hub's directory before registering the
 * repository, so its content exists first.
 */
#include "tests/support/hub_fixture.h"

namespace stw::testing {

GitRepo ServeRepo(fakehub::FakeHub& hub, const std::string& work_dir, const fakehub::RepoMeta& meta,
                  const std::map<std::string, std::string>& files) {
  GitRepo work(work_dir);
  work.Commit(files, "first");
  work.CloneBare(hub.RepoDir(meta.owner, meta.name));
  hub.AddRepo(meta);
  return work;
}

}  // namespace stw::testing
