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
  // GitHub lists no ssh address for a gist; it is the scp-like form of the
  // listed git address, whose path differs by server: "<id>.git" on the
  // gist host of github.com, "gist/<id>.git" on the main host of an
  // Enterprise Server.
  if (auto address = url::Parse(gist.GitPullURL);
      address && !address->Hostname().empty() && address->path.size() > 1) {
    repo.SSHURL = "git@" + address->Hostname() + ":" + address->path.substr(1);
  }
  repo.HTMLURL = gist.HTMLURL;
  return repo;
}

}  // namespace stw::discovery
