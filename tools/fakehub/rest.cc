// The REST endpoints of the fake GitHub.
#include <httplib.h>
#include <re2/re2.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/text/strings.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

using json = nlohmann::ordered_json;

void SendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void SendMessage(httplib::Response& res, int status, const std::string& message) {
  SendJSON(res, status,
           json{{"message", message}, {"documentation_url", "https://docs.example.com/rest"}});
}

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

// Answers one page of items, with GitHub's Link header to the next and last;
// only the items of the page are turned into JSON.
template <typename Item>
void SendPage(const std::string& base, const httplib::Request& req, httplib::Response& res,
              const std::vector<Item>& items, const std::function<json(const Item&)>& to_json,
              const std::string& wrapper) {
  int64_t per_page = 30, page = 1;
  if (req.has_param("per_page"))
    per_page = text::ParseDecimal(req.get_param_value("per_page")).value_or(30);
  if (req.has_param("page")) page = text::ParseDecimal(req.get_param_value("page")).value_or(1);
  per_page = std::clamp<int64_t>(per_page, 1, 100);
  page = std::max<int64_t>(page, 1);
  const int64_t total = static_cast<int64_t>(items.size());
  const int64_t last = std::max<int64_t>((total + per_page - 1) / per_page, 1);
  json array = json::array();
  for (int64_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) {
    array.push_back(to_json(items[static_cast<size_t>(i)]));
  }
  const auto link_to = [&](int64_t p) {
    httplib::Params params = req.params;
    params.erase("page");
    params.emplace("page", std::to_string(p));
    std::string query;
    for (const auto& [k, v] : params) query += (query.empty() ? "" : "&") + k + "=" + v;
    return "<" + base + req.path + "?" + query + ">";
  };
  std::string link;
  if (page < last) link = link_to(page + 1) + "; rel=\"next\", " + link_to(last) + "; rel=\"last\"";
  if (page > 1) link += std::string(link.empty() ? "" : ", ") + link_to(1) + "; rel=\"first\"";
  if (!link.empty()) res.set_header("Link", link);
  if (wrapper.empty()) {
    SendJSON(res, 200, array);
  } else {
    SendJSON(res, 200, json{{"total_count", total}, {wrapper, array}});
  }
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
    for (const auto& [key, m] : state_->repos) {
      if (Lower(m.owner) == Lower(caller.login) && m.is_private) items.push_back(m);
    }
    lock.unlock();
    return SendPage(base, req, res, items, repo_json, "");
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
