// The REST endpoints of the fake GitHub.
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/objects.h"
#include "tools/fakehub/recording.h"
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
  // A gist's repository always has its first commit on GitHub.
  if (updated.empty()) updated = Stamp(0);
  const std::string address = base + "/" + std::string(kGistRoot) + "/" + g.id;
  const std::string url = base + "/gists/" + g.id;
  const json owner = UserJSON(base, g.owner, AccountID(g.owner));
  return json{{"id", g.id},
              {"node_id", crypto::Base64Encode("Gist:" + g.id)},
              {"url", url},
              {"forks_url", url + "/forks"},
              {"commits_url", url + "/commits"},
              {"comments_url", url + "/comments"},
              {"git_pull_url", address + ".git"},
              {"git_push_url", address + ".git"},
              {"html_url", address},
              {"public", g.is_public},
              {"description", ""},
              {"comments", 0},
              {"files", json::object()},
              {"created_at", Stamp(0)},
              {"updated_at", updated},
              {"owner", owner},
              {"user", nullptr}};
}

// What GitHub's REST API covers: not git, nor LFS (its batch API included),
// nor the storage hosts, nor the login and app-registration pages.
bool IsREST(const std::string& path) {
  return path.find(".git/") == std::string::npos && !path.starts_with("/lfs-media/") &&
         !path.starts_with("/release-media/") && !path.starts_with("/login/") &&
         !path.ends_with("/settings/apps/new");
}

// One REST request in flight, counted by its token while it is answered.
class InFlight {
 public:
  InFlight(FakeHub::State& state, std::string token) : state_(state), token_(std::move(token)) {
    std::lock_guard lock(state_.mu);
    const int now = ++state_.in_flight[token_];
    state_.max_in_flight_seen = std::max(state_.max_in_flight_seen, now);
    limited_ = state_.secondary_max > 0 && now > state_.secondary_max;
    if (limited_) ++state_.secondary_limited;
    retry_after_ = state_.secondary_retry_after;
    latency_ = state_.latency;
  }
  ~InFlight() {
    std::lock_guard lock(state_.mu);
    --state_.in_flight[token_];
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  bool Limited() const { return limited_; }
  std::chrono::seconds RetryAfter() const { return retry_after_; }
  std::chrono::milliseconds Latency() const { return latency_; }

 private:
  FakeHub::State& state_;
  std::string token_;
  bool limited_ = false;
  std::chrono::seconds retry_after_{0};
  std::chrono::milliseconds latency_{0};
};

}  // namespace

void FakeHub::SetSecondaryLimit(int max_in_flight, std::chrono::seconds retry_after) {
  std::lock_guard lock(state_->mu);
  state_->secondary_max = max_in_flight;
  state_->secondary_retry_after = retry_after;
}

void FakeHub::SetLatency(std::chrono::milliseconds latency) {
  std::lock_guard lock(state_->mu);
  state_->latency = latency;
}

int FakeHub::MaxInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight_seen;
}

int FakeHub::SecondaryLimited() const {
  std::lock_guard lock(state_->mu);
  return state_->secondary_limited;
}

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
    // Not starred: a 404 with an empty object, as documented for this one.
    if (!found) return SendJSON(res, 404, json::object());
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
    const json repo = RepoJSON(base, root_, it->second, true);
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
    json user = UserJSON(base, caller.login, caller.id);
    // The token owner's own profile, as GitHub shows it to them.
    user["user_view_type"] = "private";
    for (const char* key : {"name", "company", "blog", "location", "email", "hireable", "bio"})
      user[key] = nullptr;
    for (const char* key :
         {"public_repos", "public_gists", "followers", "following", "private_gists",
          "total_private_repos", "owned_private_repos", "disk_usage", "collaborators"})
      user[key] = 0;
    user["two_factor_authentication"] = true;
    user["created_at"] = Stamp(0);
    user["updated_at"] = Stamp(0);
    lock.unlock();
    return SendJSON(res, 200, user);
  }
  if (req.path == "/user/installations") {
    if (!caller.known) return lock.unlock(), SendMessage(res, 401, "Requires authentication");
    const std::vector<Installation> installations = state_->installations;
    lock.unlock();
    const std::function<json(const Installation&)> to_json = [&base](const Installation& inst) {
      const int64_t account_id = AccountID(inst.account);
      json account = UserJSON(base, inst.account, account_id, inst.account_type);
      // The description asks the account for an enterprise's fields too.
      account["name"] = inst.account;
      account["slug"] = Lower(inst.account);
      account["created_at"] = Stamp(0);
      account["updated_at"] = Stamp(0);
      return json{{"id", inst.id},
                  {"account", std::move(account)},
                  {"app_id", 1},
                  {"app_slug", "stowline-backup"},
                  {"target_id", account_id},
                  {"target_type", inst.account_type},
                  {"repository_selection", "selected"},
                  {"access_tokens_url",
                   base + "/app/installations/" + std::to_string(inst.id) + "/access_tokens"},
                  {"repositories_url", base + "/installation/repositories"},
                  {"html_url", base + "/settings/installations/" + std::to_string(inst.id)},
                  {"permissions",
                   {{"contents", "read"},
                    {"issues", "read"},
                    {"metadata", "read"},
                    {"pull_requests", "read"}}},
                  {"events", json::array()},
                  {"single_file_name", nullptr},
                  {"created_at", Stamp(0)},
                  {"updated_at", Stamp(0)},
                  {"suspended_by", nullptr},
                  {"suspended_at", nullptr}};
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
    size_t index = 0;
    {
      std::lock_guard lock(state_->mu);
      std::string target = req.path;
      if (!req.params.empty()) {
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        target += "?" + query;
      }
      index = state_->requests.size();
      state_->requests.push_back({req.method, target, req.get_header_value("Authorization")});
    }
    const bool scripted = ApplyFault(req, res);
    if (!scripted) Serve(req, res);
    if (recording_ && IsREST(req.path)) recording_->Add(req, res, scripted);
    std::lock_guard lock(state_->mu);
    if (index < state_->requests.size())
      state_->requests[index].status = res.status > 0 ? res.status : 200;
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
}

void FakeHub::Serve(const httplib::Request& req, httplib::Response& res) {
  if (req.path.find(".git/info/lfs/") != std::string::npos || req.path.starts_with("/lfs-media/"))
    return HandleLFS(req, res);
  if (req.path.starts_with("/release-media/")) return HandleAssetMedia(req, res);
  if (req.path.find(".git/") != std::string::npos) return HandleGit(req, res);
  if (req.path.starts_with("/login/")) return HandleOAuth(req, res);
  if (req.path.ends_with("/settings/apps/new") || req.path.starts_with("/app-manifests/"))
    return HandleAppManifest(req, res);
  const InFlight counted(*state_, req.get_header_value("Authorization"));
  if (counted.Limited()) {
    res.set_header("Retry-After", std::to_string(counted.RetryAfter().count()));
    return SendMessage(res, 403,
                       "You have exceeded a secondary rate limit. Please wait a few minutes "
                       "before you try again. If you reach out to GitHub Support for help, "
                       "please include the request ID 0000:0000:0000000:0000000:00000000.");
  }
  if (counted.Latency().count() > 0) std::this_thread::sleep_for(counted.Latency());
  HandleREST(req, res);
}

}  // namespace stw::fakehub
