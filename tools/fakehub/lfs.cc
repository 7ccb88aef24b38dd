// Git LFS as GitHub serves it: the batch API beside each repository's git
// address, and downloads from a media path that takes only the header the
// batch answer names.
#include <httplib.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/crypto.h"
#include "platform/gitexec/gitexec.h"
#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLFSType = "application/vnd.git-lfs+json";

void SendLFS(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), std::string(kLFSType));
}

// A download request as the batch API defines it: every object an id
// with a byte count that is at least zero.
bool WellFormedBatch(const json& request) {
  if (!request.is_object() || request.value("operation", "") != "download" ||
      !request.contains("objects") || !request["objects"].is_array())
    return false;
  for (const json& object : request["objects"]) {
    if (!object.is_object() || !object.contains("oid") || !object["oid"].is_string() ||
        !object.contains("size") || !object["size"].is_number_integer() ||
        object["size"].get<int64_t>() < 0)
      return false;
  }
  return true;
}

fs::path ObjectFile(const std::string& root, const std::string& oid) {
  return fs::path(root) / "lfs-objects" / oid;
}

}  // namespace

std::string FakeHub::AddLFSObject(const std::string& owner, const std::string& name,
                                  const std::string& content) {
  const std::string oid = crypto::Sha256Hex(content);
  fs::create_directories(fs::path(root_) / "lfs-objects");
  const fs::path file = ObjectFile(root_, oid);
  std::ofstream(file, std::ios::binary) << content;
  // The pointer as git-lfs itself writes it, so that its clients read it.
  auto [pointer, err] =
      gitexec::Runner{}.Run(Background(), "", {"lfs", "pointer", "--file=" + file.string()});
  if (err) throw std::runtime_error("fakehub: git lfs pointer: " + err.Message());
  std::lock_guard lock(state_->mu);
  state_->lfs[Lower(owner + "/" + name)][oid] = static_cast<int64_t>(content.size());
  return pointer.Stdout;
}

void FakeHub::RemoveLFSObject(const std::string& owner, const std::string& name,
                              const std::string& oid) {
  std::lock_guard lock(state_->mu);
  state_->lfs[Lower(owner + "/" + name)].erase(oid);
}

void FakeHub::GenerateLFS(const std::string& owner, int count, int64_t bytes) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [key, repo] : state_->repos)
      if (Lower(repo.owner) == Lower(owner)) names.push_back(repo.name);
  }
  if (names.empty()) return;
  const fs::path work = fs::path(root_) / ".lfs-work";
  fs::create_directories(work);
  gitexec::Runner git;
  git.Config = {{"user.name", "fakehub"}, {"user.email", "fakehub@example.com"}};
  const auto must = [&git](const std::string& dir, const std::vector<std::string>& args) {
    if (Status done = git.Exec(Background(), dir, args); !done)
      throw std::runtime_error("fakehub: " + done.error().Message());
  };
  must(work.string(), {"init", "--quiet", "--initial-branch=main"});
  std::ofstream(work / ".gitattributes") << "*.bin filter=lfs diff=lfs merge=lfs -text\n";
  for (int i = 1; i <= count; ++i) {
    const std::string pointer =
        AddLFSObject(owner, names.front(), crypto::RandomBytes(static_cast<size_t>(bytes)).value());
    std::ofstream(work / ("object-" + std::to_string(i) + ".bin")) << pointer;
  }
  must(work.string(), {"add", "--all"});
  must(work.string(), {"commit", "--quiet", "-m", "objects"});
  std::lock_guard lock(state_->mu);
  const auto objects = state_->lfs[Lower(owner + "/" + names.front())];
  for (const std::string& name : names) {
    // Fetched into, not pushed from: a push would run git lfs's upload hook.
    must(RepoDir(owner, name), {"fetch", "--quiet", "--force", work.string(), "main:main"});
    state_->lfs[Lower(owner + "/" + name)] = objects;
  }
  fs::remove_all(work);
}

int FakeHub::LFSDownloads() const {
  std::lock_guard lock(state_->mu);
  return state_->lfs_downloads;
}

void FakeHub::HandleLFS(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(state_->mu);
  if (state_->lfs_media_auth.empty())
    state_->lfs_media_auth = "RemoteAuth " + crypto::RandomHex(16);
  std::string owner, name, oid;
  if (RE2::FullMatch(req.path, R"(/lfs-media/([^/]+)/([^/]+)/([0-9a-f]{64}))", &owner, &name,
                     &oid)) {
    const auto objects = state_->lfs.find(Lower(owner + "/" + name));
    if (req.get_header_value("Authorization") != state_->lfs_media_auth) {
      return lock.unlock(), SendLFS(res, 401, json{{"message", "Bad credentials"}});
    }
    if (objects == state_->lfs.end() || !objects->second.contains(oid)) {
      return lock.unlock(), SendLFS(res, 404, json{{"message", "Object does not exist"}});
    }
    ++state_->lfs_downloads;
    lock.unlock();
    std::ifstream in(ObjectFile(root_, oid), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    res.status = 200;
    res.set_content(content.str(), "application/octet-stream");
    return;
  }
  if (req.method != "POST" ||
      !RE2::FullMatch(req.path, R"(/([^/]+)/([^/]+)\.git/info/lfs/objects/batch)", &owner, &name)) {
    return lock.unlock(), SendLFS(res, 404, json{{"message", "Not Found"}});
  }
  const auto repo = state_->repos.find(Lower(owner + "/" + name));
  if (repo == state_->repos.end()) {
    return lock.unlock(), SendLFS(res, 404, json{{"message", "Repository not found"}});
  }
  if (repo->second.is_private && !GitAuthorized(*state_, req.get_header_value("Authorization"))) {
    res.set_header("LFS-Authenticate", "Basic realm=\"fakehub\"");
    return lock.unlock(), SendLFS(res, 401, json{{"message", "Authentication required"}});
  }
  // GitHub refuses an API request that names no client.
  if (req.get_header_value("User-Agent").empty()) {
    return lock.unlock(),
           SendLFS(res, 403,
                   json{{"message",
                         "Request forbidden by administrative rules. Please make sure your "
                         "request has a User-Agent header"}});
  }
  const json request = json::parse(req.body, nullptr, false);
  if (!WellFormedBatch(request)) {
    return lock.unlock(), SendLFS(res, 422, json{{"message", "Validation Failed"}});
  }
  const auto held = state_->lfs.find(Lower(owner + "/" + name));
  json objects = json::array();
  for (const auto& object : request["objects"]) {
    const std::string wanted = object["oid"].get<std::string>();
    const auto size = object["size"].get<int64_t>();
    if (held == state_->lfs.end() || !held->second.contains(wanted)) {
      objects.push_back({{"oid", wanted},
                         {"size", size},
                         {"error", {{"code", 404}, {"message", "Object does not exist"}}}});
      continue;
    }
    objects.push_back({{"oid", wanted},
                       {"size", held->second.at(wanted)},
                       {"authenticated", true},
                       {"actions",
                        {{"download",
                          {{"href", URL() + "/lfs-media/" + owner + "/" + name + "/" + wanted},
                           {"header", {{"Authorization", state_->lfs_media_auth}}},
                           {"expires_in", 3600}}}}}});
  }
  lock.unlock();
  SendLFS(res, 200, json{{"transfer", "basic"}, {"objects", objects}});
}

}  // namespace stw::fakehub
