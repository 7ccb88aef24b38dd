#include "tools/fakehub/objects.h"

#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/url/url.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {

std::string NodeID(std::string_view kind, int64_t id) {
  // The classic form: "0<length of kind>:<kind><id>" in Base64.
  return crypto::Base64Encode("0" + std::to_string(kind.size()) + ":" + std::string(kind) +
                              std::to_string(id));
}

int64_t AccountID(std::string_view login) {
  // The first bytes of a digest of the login, kept to GitHub's range of ids.
  const std::string digest = crypto::Sha256Hex(Lower(login));
  return 1000 + static_cast<int64_t>(std::stoull(digest.substr(0, 12), nullptr, 16) % 90000000);
}

std::string CommitID(std::string_view seed) { return crypto::Sha256Hex(seed).substr(0, 40); }

json UserJSON(const std::string& base, const std::string& login, int64_t id,
              const std::string& type) {
  const std::string url = base + "/users/" + login;
  return json{{"login", login},
              {"id", id},
              {"node_id", NodeID(type, id)},
              {"avatar_url", base + "/avatars/u/" + std::to_string(id)},
              {"gravatar_id", ""},
              {"url", url},
              {"html_url", base + "/" + login},
              {"followers_url", url + "/followers"},
              {"following_url", url + "/following{/other_user}"},
              {"gists_url", url + "/gists{/gist_id}"},
              {"starred_url", url + "/starred{/owner}{/repo}"},
              {"subscriptions_url", url + "/subscriptions"},
              {"organizations_url", url + "/orgs"},
              {"repos_url", url + "/repos"},
              {"events_url", url + "/events{/privacy}"},
              {"received_events_url", url + "/received_events"},
              {"type", type},
              {"user_view_type", "public"},
              {"site_admin", false}};
}

json RepoJSON(const std::string& base, const std::string& root, const RepoMeta& m, bool full) {
  const std::string full_name = m.owner + "/" + m.name;
  std::string pushed = m.pushed_at;
  if (pushed.empty() && m.has_git)
    pushed = RefsTime(std::filesystem::path(root) / m.owner / (m.name + ".git"));
  const std::string created = Stamp(0);
  // A single repository's answer always has a push time: an empty
  // repository's is its creation.
  if (pushed.empty() && full) pushed = created;
  const std::string host = base.substr(base.find("://") + 3);
  const std::string url = base + "/repos/" + full_name;
  const std::string html = base + "/" + full_name;
  json out{{"id", m.id},
           {"node_id", NodeID("Repository", m.id)},
           {"name", m.name},
           {"full_name", full_name},
           {"owner", UserJSON(base, m.owner, AccountID(m.owner), m.owner_type)},
           {"private", m.is_private},
           {"visibility", m.is_private ? "private" : "public"},
           {"description", nullptr},
           {"fork", m.fork},
           {"archived", m.archived},
           {"disabled", m.disabled},
           {"has_wiki", m.has_wiki},
           {"has_issues", true},
           {"has_projects", true},
           {"has_pages", false},
           {"has_downloads", true},
           {"has_discussions", false},
           {"size", m.size_kib},
           {"default_branch", m.default_branch},
           {"created_at", created},
           {"updated_at", pushed.empty() ? created : pushed},
           {"pushed_at", pushed.empty() ? json(nullptr) : json(pushed)},
           {"clone_url", m.clone_url.empty() ? html + ".git" : m.clone_url},
           {"ssh_url", m.ssh_url.empty()
                           ? "git@" + host.substr(0, host.find(':')) + ":" + full_name + ".git"
                           : m.ssh_url},
           {"git_url", "git://" + host + "/" + full_name + ".git"},
           {"svn_url", html},
           {"mirror_url", nullptr},
           {"homepage", nullptr},
           {"language", nullptr},
           {"license", nullptr},
           {"forks", 0},
           {"forks_count", 0},
           {"stargazers_count", 0},
           {"watchers", 0},
           {"watchers_count", 0},
           {"open_issues", 0},
           {"open_issues_count", 0},
           {"html_url", html},
           {"url", url}};
  // The addresses of everything under the repository, as GitHub's URI
  // templates.
  static constexpr std::pair<const char*, const char*> kLinks[] = {
      {"archive_url", "/{archive_format}{/ref}"},
      {"assignees_url", "/assignees{/user}"},
      {"blobs_url", "/git/blobs{/sha}"},
      {"branches_url", "/branches{/branch}"},
      {"collaborators_url", "/collaborators{/collaborator}"},
      {"comments_url", "/comments{/number}"},
      {"commits_url", "/commits{/sha}"},
      {"compare_url", "/compare/{base}...{head}"},
      {"contents_url", "/contents/{+path}"},
      {"contributors_url", "/contributors"},
      {"deployments_url", "/deployments"},
      {"downloads_url", "/downloads"},
      {"events_url", "/events"},
      {"forks_url", "/forks"},
      {"git_commits_url", "/git/commits{/sha}"},
      {"git_refs_url", "/git/refs{/sha}"},
      {"git_tags_url", "/git/tags{/sha}"},
      {"hooks_url", "/hooks"},
      {"issue_comment_url", "/issues/comments{/number}"},
      {"issue_events_url", "/issues/events{/number}"},
      {"issues_url", "/issues{/number}"},
      {"keys_url", "/keys{/key_id}"},
      {"labels_url", "/labels{/name}"},
      {"languages_url", "/languages"},
      {"merges_url", "/merges"},
      {"milestones_url", "/milestones{/number}"},
      {"notifications_url", "/notifications{?since,all,participating}"},
      {"pulls_url", "/pulls{/number}"},
      {"releases_url", "/releases{/id}"},
      {"stargazers_url", "/stargazers"},
      {"statuses_url", "/statuses/{sha}"},
      {"subscribers_url", "/subscribers"},
      {"subscription_url", "/subscription"},
      {"tags_url", "/tags"},
      {"teams_url", "/teams"},
      {"trees_url", "/git/trees{/sha}"}};
  for (const auto& [key, suffix] : kLinks) out[key] = url + suffix;
  if (full) {
    out["network_count"] = 0;
    out["subscribers_count"] = 0;
  }
  return out;
}

json AssetJSON(const std::string& base, const std::string& owner, const std::string& name,
               const std::string& tag, const Asset& asset) {
  return json{
      {"id", asset.id},
      {"node_id", NodeID("ReleaseAsset", asset.id)},
      {"name", asset.name},
      {"label", nullptr},
      {"uploader", UserJSON(base, "octo", 1)},
      {"content_type", asset.content_type},
      {"state", "uploaded"},
      {"size", asset.size},
      {"digest", nullptr},
      {"download_count", 0},
      {"created_at", asset.updated_at},
      {"updated_at", asset.updated_at},
      {"url",
       base + "/repos/" + owner + "/" + name + "/releases/assets/" + std::to_string(asset.id)},
      {"browser_download_url", base + "/" + owner + "/" + name + "/releases/download/" +
                                   url::PathEscape(tag) + "/" + url::PathEscape(asset.name)}};
}

}  // namespace stw::fakehub
