// The REST endpoints of the fake GitHub.
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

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
    for (const auto& [key, m] : state_->repos) {
      if (Lower(m.owner) == Lower(caller.login) && m.is_private) items.push_back(m);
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
  if (RE2::FullMatch(req.path, R"(/repos/([^/]+)/([^/]+))", &owner, &name)) {
    auto it = state_->repos.find(Lower(owner + "/" + name));
    if (it == state_->repos.end() || !visible(it->second)) {
      lock.unlock();
      return SendMessage(res, 404, "Not Found");
    }
    const json repo = RepoJSON(base, root_, it->second);
    lock.unlock();
    return SendJSON(res, 200, repo);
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
  const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
    if (ApplyFault(req, res)) return;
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
  };
  const auto dispatch = [this, answer](const httplib::Request& req, httplib::Response& res) {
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
    answer(req, res);
    std::lock_guard lock(state_->mu);
    if (index < state_->requests.size()) state_->requests[index].status = res.status;
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
}

}  // namespace stw::fakehub
