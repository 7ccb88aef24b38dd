// Repositories with content, served by the fake GitHub, for tests.
#pragma once

#include <map>
#include <string>

#include "tests/support/git_fixture.h"
#include "tools/fakehub/fakehub.h"

namespace stw::testing {

// Commits files in a new work tree at work_dir and serves its bare clone from
// hub as meta.owner/meta.name. The work tree stays for further commits.
GitRepo ServeRepo(fakehub::FakeHub& hub, const std::string& work_dir, const fakehub::RepoMeta& meta,
                  const std::map<std::string, std::string>& files);

}  // namespace stw::testing
