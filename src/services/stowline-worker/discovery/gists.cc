#include "platform/url/url.h"
#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/settings/gist.h"

namespace stw::discovery {

githubapi::Repository GistRepository(const githubapi::Gist& gist) {
  githubapi::Repository repo;
  const std::string owner = gist.OwnerLogin + std::string(settings::kGistOwnerSuffix);
  repo.FullName = owner + "/" + gist.ID;
  repo.Name = gist.ID;
  repo.Owner = {owner, "User"};
  repo.Private = !gist.Public;
  repo.Visibility = gist.Public ? "public" : "secret";
  repo.PushedAt = gist.UpdatedAt;  // an edit of any kind
  repo.CloneURL = gist.GitPullURL;
  // GitHub lists no ssh address for a gist; it has the scp-like one of
  // "git@<host>:<id>.git".
  if (auto address = url::Parse(gist.GitPullURL); address && !address->Hostname().empty())
    repo.SSHURL = "git@" + address->Hostname() + ":" + gist.ID + ".git";
  repo.HTMLURL = gist.HTMLURL;
  return repo;
}

}  // namespace stw::discovery
