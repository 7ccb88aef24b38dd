#include "tools/fakehub/fakehub.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/gitexec/gitexec.h"
#include "platform/loopback/bind.h"
#include "platform/process/process.h"
#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "tools/fakehub/recording.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

namespace fs = std::filesystem;
gitexec::Runner Git() {
  gitexec::Runner git;
  git.Env = {"GIT_AUTHOR_NAME=fakehub",    "GIT_AUTHOR_EMAIL=fakehub@example.com",
             "GIT_COMMITTER_NAME=fakehub", "GIT_COMMITTER_EMAIL=fakehub@example.com",
             "GIT_CONFIG_NOSYSTEM=1",      "GIT_CONFIG_GLOBAL=/dev/null"};
  return git;
}

void MustGit(const std::string& dir, const std::vector<std::string>& args) {
  if (auto [result, err] = Git().Run(Background(), dir, args); err) {
    throw std::runtime_error(err.Message());
  }
}

}  // namespace

// The newest change of the repository's references, as GitHub's pushed_at.
std::string RefsTime(const fs::path& repo) {
  std::optional<fs::file_time_type> newest;
  std::error_code ec;
  const auto consider = [&](const fs::path& p) {
    const auto t = fs::last_write_time(p, ec);
    if (!ec && (!newest || t > *newest)) newest = t;
  };
  consider(repo / "packed-refs");
  for (const char* dir : {"refs/heads", "refs/tags"}) {
    for (fs::recursive_directory_iterator it(repo / dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      consider(it->path());
    }
  }
  if (!newest) return "";
  const auto system = fs::file_time_type::clock::to_sys(*newest);
  return text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(system), text::Zone::kUTC);
}

std::string Lower(std::string_view s) { return text::ToLower(s); }

bool Live(const FakeHub::State& state, const std::string& token) {
  if (!state.tokens.contains(token)) return false;
  const auto expiry = state.token_expiry.find(token);
  return expiry == state.token_expiry.end() || std::chrono::system_clock::now() < expiry->second;
}

FakeHub::FakeHub(std::string root) : root_(std::move(root)), state_(std::make_unique<State>()) {
  fs::create_directories(root_);
  // Existing bare repositories are served as public organization
  // repositories; "<name>.wiki.git" beside one is its wiki.
  std::error_code ec;
  for (const auto& owner : fs::directory_iterator(root_, ec)) {
    if (!owner.is_directory() || owner.path().filename() == kGistRoot) continue;
    for (const auto& repo : fs::directory_iterator(owner.path(), ec)) {
      const std::string file = repo.path().filename().string();
      if (!repo.is_directory() || !file.ends_with(".git") || file.ends_with(".wiki.git")) continue;
      RepoMeta meta;
      meta.owner = owner.path().filename().string();
      meta.name = file.substr(0, file.size() - 4);
      meta.wiki = fs::exists(WikiDir(meta.owner, meta.name));
      AddRepo(meta);
    }
  }
}

FakeHub::~FakeHub() { Stop(); }

std::string FakeHub::RepoDir(const std::string& owner, const std::string& name) const {
  return (fs::path(root_) / owner / (name + ".git")).string();
}

std::string FakeHub::WikiDir(const std::string& owner, const std::string& name) const {
  return (fs::path(root_) / owner / (name + ".wiki.git")).string();
}

std::string FakeHub::AddRepo(RepoMeta meta) {
  std::string dir = RepoDir(meta.owner, meta.name);
  if (meta.has_git && !fs::exists(dir)) {
    fs::create_directories(dir);
    MustGit(dir, {"init", "--bare", "--quiet", "--initial-branch=" + meta.default_branch});
  }
  if (const std::string wiki = WikiDir(meta.owner, meta.name); meta.wiki && !fs::exists(wiki)) {
    fs::create_directories(wiki);
    MustGit(wiki, {"init", "--bare", "--quiet", "--initial-branch=master"});
  }
  std::lock_guard lock(state_->mu);
  if (meta.id == 0) meta.id = ++state_->next_id;
  state_->repos[Lower(meta.owner + "/" + meta.name)] = std::move(meta);
  return dir;
}

void FakeHub::SetPushedAt(const std::string& owner, const std::string& name,
                          std::string pushed_at) {
  std::lock_guard lock(state_->mu);
  state_->repos.at(Lower(owner + "/" + name)).pushed_at = std::move(pushed_at);
}

std::string FakeHub::PushPullRequest(const std::string& owner, const std::string& name,
                                     int number) {
  const std::string dir = RepoDir(owner, name);
  const auto must = [&dir](const std::vector<std::string>& args) {
    auto [result, err] = Git().Run(Background(), dir, args);
    if (err) throw std::runtime_error(err.Message());
    return std::string(text::TrimSpace(result.Stdout));
  };
  const std::string ref = "refs/pull/" + std::to_string(number);
  const std::string tree = must({"rev-parse", "HEAD^{tree}"});
  const std::string base = must({"rev-parse", "HEAD"});
  const std::string previous = must({"for-each-ref", "--format=%(objectname)", ref + "/head"});
  std::string head = must({"commit-tree", tree, "-p", previous.empty() ? base : previous, "-m",
                           "work on pull request " + std::to_string(number)});
  const std::string merge =
      must({"commit-tree", tree, "-p", base, "-p", head, "-m", "trial merge of " + ref});
  must({"update-ref", ref + "/head", head});
  must({"update-ref", ref + "/merge", merge});
  return head;
}

void FakeHub::RemoveRepo(const std::string& owner, const std::string& name) {
  std::lock_guard lock(state_->mu);
  state_->repos.erase(Lower(owner + "/" + name));
}

void FakeHub::MoveRepo(const std::string& owner, const std::string& name,
                       const std::string& new_owner, const std::string& new_name) {
  fs::create_directories(fs::path(root_) / new_owner);
  for (const auto& [from, to] : {std::pair{RepoDir(owner, name), RepoDir(new_owner, new_name)},
                                 std::pair{WikiDir(owner, name), WikiDir(new_owner, new_name)}}) {
    if (fs::exists(from)) fs::rename(from, to);
  }
  const std::string old_key = Lower(owner + "/" + name),
                    new_key = Lower(new_owner + "/" + new_name);
  std::lock_guard lock(state_->mu);
  auto node = state_->repos.extract(old_key);
  node.key() = new_key;
  node.mapped().owner = new_owner;
  node.mapped().name = new_name;
  state_->moved[old_key] = node.mapped().id;
  state_->moved.erase(new_key);
  state_->repos.insert(std::move(node));
  if (auto metadata = state_->metadata.extract(old_key)) {
    metadata.key() = new_key;
    state_->metadata.insert(std::move(metadata));
  }
  if (auto lfs = state_->lfs.extract(old_key)) {
    lfs.key() = new_key;
    state_->lfs.insert(std::move(lfs));
  }
}

void FakeHub::AddMember(const std::string& login, const std::string& org) {
  std::lock_guard lock(state_->mu);
  state_->memberships[login].insert(Lower(org));
}

void FakeHub::AddCollaborator(const std::string& login, const std::string& owner,
                              const std::string& name) {
  std::lock_guard lock(state_->mu);
  state_->collaborations[login].insert(Lower(owner + "/" + name));
}

std::string FakeHub::AddGist(GistMeta meta) {
  std::string dir = GistDir(meta.id);
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    MustGit(dir, {"init", "--bare", "--quiet", "--initial-branch=main"});
  }
  std::lock_guard lock(state_->mu);
  state_->gists[meta.id] = std::move(meta);
  return dir;
}

std::string FakeHub::GistDir(const std::string& id) const {
  return (fs::path(root_) / kGistRoot / (id + ".git")).string();
}

void FakeHub::SetGistUpdatedAt(const std::string& id, std::string updated_at) {
  std::lock_guard lock(state_->mu);
  state_->gists.at(id).updated_at = std::move(updated_at);
}

void FakeHub::RemoveGist(const std::string& id) {
  std::lock_guard lock(state_->mu);
  state_->gists.erase(id);
}

void FakeHub::StarGist(const std::string& login, const std::string& id) {
  UnstarGist(login, id);
  std::lock_guard lock(state_->mu);
  auto& starred = state_->starred_gists[login];
  starred.insert(starred.begin(), id);
}

void FakeHub::UnstarGist(const std::string& login, const std::string& id) {
  std::lock_guard lock(state_->mu);
  std::erase(state_->starred_gists[login], id);
}

void FakeHub::Star(const std::string& login, const std::string& owner, const std::string& name) {
  Unstar(login, owner, name);
  std::lock_guard lock(state_->mu);
  auto& starred = state_->starred[login];
  starred.insert(starred.begin(), Lower(owner + "/" + name));
}

void FakeHub::Unstar(const std::string& login, const std::string& owner, const std::string& name) {
  std::lock_guard lock(state_->mu);
  std::erase(state_->starred[login], Lower(owner + "/" + name));
}

void FakeHub::AddToken(const std::string& token, const std::string& login, int64_t user_id) {
  std::lock_guard lock(state_->mu);
  state_->tokens[token] = {login, user_id};
}

void FakeHub::AddInstallation(Installation installation) {
  std::lock_guard lock(state_->mu);
  state_->installations.push_back(std::move(installation));
}

void FakeHub::ExpireToken(const std::string& token, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(state_->mu);
  state_->token_expiry[token] = at;
}

void FakeHub::AddOAuthApp(OAuthApp app) {
  std::lock_guard lock(state_->mu);
  state_->apps[app.client_id] = std::move(app);
}

void FakeHub::ScriptDeviceLogin(DeviceScript script) {
  std::lock_guard lock(state_->mu);
  state_->device_scripts.push_back(std::move(script));
}

int FakeHub::TokensIssued() const {
  std::lock_guard lock(state_->mu);
  return state_->tokens_issued;
}

void FakeHub::RequireGitAuthorization(std::string header) {
  std::lock_guard lock(state_->mu);
  state_->git_authorization = std::move(header);
}

void FakeHub::AddFault(std::string path_prefix, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.emplace_back(std::move(path_prefix), std::move(fault));
}

void FakeHub::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<RequestRecord> FakeHub::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

void FakeHub::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

std::string FakeHub::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int FakeHub::Start(int port) {
  server_ = std::make_unique<httplib::Server>();
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  server_->set_payload_max_length(1ull << 32);
  Routes();
  port_ = loopback::Bind(*server_, "127.0.0.1", port);
  if (port_ <= 0)
    throw std::runtime_error("fakehub: cannot bind 127.0.0.1:" + std::to_string(port));
  const char* env_dir = std::getenv(kRecordEnv);
  if (const std::string dir = record_dir_.empty() && env_dir ? env_dir : record_dir_; !dir.empty())
    recording_ = std::make_unique<Recording>(dir, port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop() only reaches a server whose accept loop has started.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void FakeHub::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  recording_.reset();
}

void FakeHub::RecordTo(std::string dir) { record_dir_ = std::move(dir); }

bool FakeHub::ApplyFault(const httplib::Request& req, httplib::Response& res) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [prefix, f] : state_->faults) {
      if (!req.path.starts_with(prefix) || f.times == 0) continue;
      if (f.times > 0) --f.times;
      fault = f;
      break;
    }
  }
  if (!fault) return false;
  if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  res.status = fault->status;
  for (const auto& [name, value] : fault->headers) res.set_header(name, value);
  std::string body = fault->body;
  if (fault->body_size >= 0) {
    body = "[" + std::string(static_cast<size_t>(std::max<int64_t>(fault->body_size - 2, 0)), ' ') +
           "]";
  }
  res.set_content(body, "application/json");
  return true;
}

void FakeHub::Generate(int n, const std::string& owner, bool wikis) {
  const fs::path template_dir = fs::path(root_) / ".template";
  if (!fs::exists(template_dir / "HEAD")) {
    const fs::path work = fs::path(root_) / ".template-work";
    fs::create_directories(work);
    MustGit(work.string(), {"init", "--quiet", "--initial-branch=main"});
    std::ofstream(work / "README.md") << "# sample\n";
    std::ofstream(work / "main.c") << "int main(void) { return 0; }\n";
    MustGit(work.string(), {"add", "--all"});
    MustGit(work.string(), {"commit", "--quiet", "-m", "initial"});
    MustGit("", {"clone", "--bare", "--quiet", work.string(), template_dir.string()});
    fs::remove_all(work);
  }
  for (int i = 1; i <= n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "repo-%04d", i);
    const std::string dir = RepoDir(owner, name);
    if (!fs::exists(dir)) {
      MustGit("", {"clone", "--bare", "--quiet", template_dir.string(), dir});
      auto [tree, tree_err] = Git().Run(Background(), dir, {"rev-parse", "HEAD^{tree}"});
      auto [parent, parent_err] = Git().Run(Background(), dir, {"rev-parse", "HEAD"});
      auto [commit, commit_err] = Git().Run(
          Background(), dir,
          {"commit-tree", std::string(text::TrimSpace(tree.Stdout)), "-p",
           std::string(text::TrimSpace(parent.Stdout)), "-m", std::string("work on ") + name});
      if (tree_err || parent_err || commit_err)
        throw std::runtime_error("fakehub: generate failed");
      MustGit(dir, {"update-ref", "refs/heads/main", std::string(text::TrimSpace(commit.Stdout))});
    }
    if (const std::string wiki = WikiDir(owner, name); wikis && !fs::exists(wiki))
      MustGit("", {"clone", "--bare", "--quiet", template_dir.string(), wiki});
    RepoMeta meta;
    meta.owner = owner;
    meta.name = name;
    meta.wiki = wikis;
    AddRepo(meta);
  }
}

}  // namespace stw::fakehub
