// The REST endpoints of the fake GitHub.
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "platform/text/strings.h"
#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

struct Caller {
  bool known = false;    // a valid token
  bool invalid = false;  // a token that is not known
  std::string login;
  int64_t id = 0;
};

Caller Identify(const FakeHub::State& state, const httplib::Request& req) {
  Caller caller;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) return caller;
  const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : auth;
  if (auto it = state.tokens.find(token); it != state.tokens.end() && Live(state, token)) {
    caller.known = true;
    caller.login = it->second.first;
    caller.id = it->second.second;
  } else {
    caller.invalid = true;
  }
  return caller;
}

json RepoJSON(const std::string& base, const std::string& root, const RepoMeta& m) {
  const std::string full = m.owner + "/" + m.name;
  std::string pushed = m.pushed_at;
  if (pushed.empty() && m.has_git)
    pushed = RefsTime(std::filesystem::path(root) / m.owner / (m.name + ".git"));
  const std::string host = base.substr(base.find("://") + 3);
  return json{
      {"id", m.id},
      {"name", m.name},
      {"full_name", full},
      {"owner", {{"login", m.owner}, {"type", m.owner_type}}},
      {"private", m.is_private},
      {"visibility", m.is_private ? "private" : "public"},
      {"fork", m.fork},
      {"archived", m.archived},
      {"disabled", m.disabled},
      {"has_wiki", m.has_wiki},
      {"size", m.size_kib},
      {"default_branch", m.default_branch},
      {"pushed_at", pushed.empty() ? json(nullptr) : json(pushed)},
      {"clone_url", m.clone_url.empty() ? base + "/" + full + ".git" : m.clone_url},
      {"ssh_url", m.ssh_url.empty() ? "git@" + host.substr(0, host.find(':')) + ":" + full + ".git"
                                    : m.ssh_url},
      {"html_url", base + "/" + full}};
}

// What /user/repos keeps: GitHub's visibility and affiliation (by default
// every repository the user owns, collaborates on or reaches as an
// organization member), or the older type, which may not be combined with
// them.
struct UserRepos {
  std::string visibility = "all";
  std::set<std::string> affiliation = {"owner", "collaborator", "organization_member"};

  bool Keeps(const FakeHub::State& state, const std::string& login, const std::string& key,
             const RepoMeta& m) const {
    if (visibility != "all" && (visibility == "private") != m.is_private) return false;
    const auto in = [&login](const auto& relations, const std::string& what) {
      const auto it = relations.find(login);
      return it != relations.end() && it->second.contains(what);
    };
    return (affiliation.contains("owner") && Lower(m.owner) == Lower(login)) ||
           (affiliation.contains("collaborator") && in(state.collaborations, key)) ||
           (affiliation.contains("organization_member") && in(state.memberships, Lower(m.owner)));
  }
};

std::optional<UserRepos> UserReposFilter(const httplib::Request& req) {
  UserRepos filter;
  const bool by_type = req.has_param("type");
  if (by_type && (req.has_param("visibility") || req.has_param("affiliation"))) return std::nullopt;
  if (by_type) {
    const std::string type = req.get_param_value("type");
    if (type == "owner") {
      filter.affiliation = {"owner"};
    } else if (type == "public" || type == "private") {
      filter.visibility = type;
    } else if (type == "member") {
      filter.affiliation = {"collaborator", "organization_member"};
    } else if (type != "all") {
      return std::nullopt;
    }
    return filter;
  }
  if (req.has_param("visibility")) {
    filter.visibility = req.get_param_value("visibility");
    if (filter.visibility != "all" && filter.visibility != "public" &&
        filter.visibility != "private")
      return std::nullopt;
  }
  if (req.has_param("affiliation")) {
    filter.affiliation.clear();
    for (const auto& word : text::Split(req.get_param_value("affiliation"), ',')) {
      if (word != "owner" && word != "collaborator" && word != "organization_member")
        return std::nullopt;
      filter.affiliation.insert(word);
    }
  }
  return filter;
}

json GistJSON(const std::string& base, const std::string& root, const GistMeta& g) {
  std::string updated = g.updated_at;
  if (updated.empty())
    updated = RefsTime(std::filesystem::path(root) / kGistRoot / (g.id + ".git"));
  const std::string address = base + "/" + std::string(kGistRoot) + "/" + g.id;
  return json{{"id", g.id},
              {"git_pull_url", address + ".git"},
              {"git_push_url", address + ".git"},
              {"html_url", address},
              {"public", g.is_public},
              {"description", ""},
              {"files", json::object()},
              {"updated_at", updated.empty() ? json(nullptr) : json(updated)},
              {"owner", {{"login", g.owner}, {"type", "User"}}}};
}

}  // namespace

void FakeHub::HandleREST(const httplib::Request& req, httplib::Response& res) {
  const std::string base = URL();
  std::unique_lock lock(state_->mu);
  const Caller caller = Identify(*state_, req);
  if (caller.invalid) {
    lock.unlock();
    return SendMessage(res, 401, "Bad credentials");
  }
  const auto visible = [&](const RepoMeta& m) { return !m.is_private || caller.known; };
  std::string owner, name, id;
  std::vector<RepoMeta> items;
  const std::function<json(const RepoMeta&)> repo_json = [&](const RepoMeta& m) {
    return RepoJSON(base, root_, m);
  };
  if (RE2::FullMatch(req.path, R"(/(?:orgs|users)/([^/]+)/repos)", &owner)) {
    for (const auto& [key, m] : state_->repos) {
      if (Lower(m.owner) == Lower(owner) && visible(m)) items.push_back(m);
    }
    lock.unlock();
    return SendPage(base, req, res, items, repo_json, "");
  }
  if (req.path == "/user/repos") {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    const auto filter = UserReposFilter(req);
    if (!filter) return lock.unlock(), SendMessage(res, 422, "Validation Failed");
    for (const auto& [key, m] : state_->repos) {
      if (filter->Keeps(*state_, caller.login, key, m)) items.push_back(m);
    }
    lock.unlock();
    return SendPage(base, req, res, items, repo_json, "");
  }
  if (req.path == "/gists" || req.path == "/gists/starred") {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    std::vector<GistMeta> gists;
    if (req.path == "/gists") {
      for (const auto& [gist_id, g] : state_->gists) {
        if (Lower(g.owner) == Lower(caller.login)) gists.push_back(g);
      }
    } else {
      for (const auto& starred_id : state_->starred_gists[caller.login]) {
        if (auto it = state_->gists.find(starred_id); it != state_->gists.end())
          gists.push_back(it->second);
      }
    }
    lock.unlock();
    const std::function<json(const GistMeta&)> gist_json = [&](const GistMeta& g) {
      return GistJSON(base, root_, g);
    };
    return SendPage(base, req, res, gists, gist_json, "");
  }
  if (std::string star; RE2::FullMatch(req.path, R"(/gists/([^/]+)(/star)?)", &id, &star)) {
    const auto it = state_->gists.find(id);
    if (it == state_->gists.end()) return lock.unlock(), SendMessage(res, 404, "Not Found");
    if (star.empty()) {
      const json gist = GistJSON(base, root_, it->second);
      lock.unlock();
      return SendJSON(res, 200, gist);
    }
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    const auto& starred = state_->starred_gists[caller.login];
    const bool found = std::find(starred.begin(), starred.end(), id) != starred.end();
    lock.unlock();
    if (!found) return SendMessage(res, 404, "Not Found");
    res.status = 204;
    return;
  }
  if (req.path == "/user/starred") {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    for (const auto& full : state_->starred[caller.login]) {
      if (auto it = state_->repos.find(full); it != state_->repos.end() && visible(it->second))
        items.push_back(it->second);
    }
    lock.unlock();
    return SendPage(base, req, res, items, repo_json, "");
  }
  if (RE2::FullMatch(req.path, R"(/user/starred/([^/]+)/([^/]+))", &owner, &name)) {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    const auto& starred = state_->starred[caller.login];
    const std::string full = Lower(owner + "/" + name);
    const bool found = state_->repos.contains(full) &&
                       std::find(starred.begin(), starred.end(), full) != starred.end();
    lock.unlock();
    if (!found) return SendMessage(res, 404, "Not Found");
    res.status = 204;
    return;
  }
  if (std::string rest;
      RE2::FullMatch(req.path, R"(/repos/([^/]+)/([^/]+)/(.+))", &owner, &name, &rest)) {
    lock.unlock();
    return HandleMetadata(req, res, owner, name, rest);
  }
  // One repository, or 404 when there is none the caller may see.
  const auto answer_repo = [&](std::map<std::string, RepoMeta>::const_iterator it) {
    if (it == state_->repos.end() || !visible(it->second)) {
      lock.unlock();
      return SendMessage(res, 404, "Not Found");
    }
    const json repo = RepoJSON(base, root_, it->second);
    lock.unlock();
    SendJSON(res, 200, repo);
  };
  if (RE2::FullMatch(req.path, R"(/repos/([^/]+)/([^/]+))", &owner, &name)) {
    const auto it = state_->repos.find(Lower(owner + "/" + name));
    if (const auto moved = state_->moved.find(Lower(owner + "/" + name));
        it == state_->repos.end() && moved != state_->moved.end()) {
      lock.unlock();
      // A renamed or transferred repository points at its address by id.
      const std::string location = base + "/repositories/" + std::to_string(moved->second);
      res.set_header("Location", location);
      return SendJSON(res, 301,
                      json{{"message", "Moved Permanently"},
                           {"url", location},
                           {"documentation_url", "https://docs.example.com/rest"}});
    }
    return answer_repo(it);
  }
  if (RE2::FullMatch(req.path, R"(/repositories/(\d+))", &id)) {
    return answer_repo(
        std::find_if(state_->repos.begin(), state_->repos.end(),
                     [&id](const auto& r) { return std::to_string(r.second.id) == id; }));
  }
  if (req.path == "/user") {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    const json user{{"login", caller.login}, {"id", caller.id}};
    lock.unlock();
    return SendJSON(res, 200, user);
  }
  if (req.path == "/user/installations") {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    const std::vector<Installation> installations = state_->installations;
    lock.unlock();
    const std::function<json(const Installation&)> to_json = [](const Installation& inst) {
      return json{{"id", inst.id},
                  {"account", {{"login", inst.account}, {"type", inst.account_type}}},
                  {"app_slug", "stowline-backup"},
                  {"repository_selection", "selected"}};
    };
    return SendPage(base, req, res, installations, to_json, "installations");
  }
  if (RE2::FullMatch(req.path, R"(/user/installations/(\d+)/repositories)", &id)) {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    for (const auto& inst : state_->installations) {
      if (std::to_string(inst.id) != id) continue;
      for (const auto& full : inst.repos) {
        if (auto it = state_->repos.find(Lower(full)); it != state_->repos.end())
          items.push_back(it->second);
      }
    }
    lock.unlock();
    return SendPage(base, req, res, items, repo_json, "repositories");
  }
  lock.unlock();
  SendMessage(res, 404, "Not Found");
}

void FakeHub::Routes() {
  const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(state_->mu);
      std::string target = req.path;
      if (!req.params.empty()) {
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        target += "?" + query;
      }
      state_->requests.push_back({req.method, target, req.get_header_value("Authorization")});
    }
    if (ApplyFault(req, res)) return;
    if (req.path.find(".git/info/lfs/") != std::string::npos || req.path.starts_with("/lfs-media/"))
      return HandleLFS(req, res);
    if (req.path.starts_with("/release-media/")) return HandleAssetMedia(req, res);
    if (req.path.find(".git/") != std::string::npos) return HandleGit(req, res);
    if (req.path.starts_with("/login/")) return HandleOAuth(req, res);
    if (req.path.ends_with("/settings/apps/new") || req.path.starts_with("/app-manifests/"))
      return HandleAppManifest(req, res);
    HandleREST(req, res);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
}

}  // namespace stw::fakehub
