// A fake GitHub for tests, the offline demo and benchmarks: the REST
// endpoints the worker reads, served from a directory of bare repositories,
// with scriptable failures, and git's smart HTTP for cloning and pushing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace stw::fakehub {

struct RepoMeta {
  std::string owner;
  std::string name;
  int64_t id = 0;
  std::string owner_type = "Organization";  // or "User"
  bool is_private = false;
  bool disabled = false;
  int64_t size_kib = 1;
  std::string default_branch = "main";
  // Empty: the newest change of the bare repository's refs.
  std::string pushed_at;
  // Without a git directory the repository is listed but cannot be cloned
  // (enough for listing benchmarks).
  bool has_git = true;
  // Empty: the fake's own address for the repository.
  std::string clone_url;
};

struct Installation {
  int64_t id = 0;
  std::string account;
  std::string account_type = "Organization";
  std::vector<std::string> repos;  // owner/name of the repositories it grants
};

// A scripted answer for requests whose path starts with a prefix.
struct Fault {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  int64_t body_size = -1;  // >= 0: a JSON array padded to exactly this many bytes
  int times = -1;          // how many requests it answers; -1: every one
};

struct RequestRecord {
  std::string method;
  std::string path;  // with the query
  std::string authorization;
};

class FakeHub {
 public:
  // root holds the bare repositories as <owner>/<name>.git.
  explicit FakeHub(std::string root);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // Serves on 127.0.0.1 (port 0: any free port); returns the port.
  int Start(int port = 0);
  void Stop();
  std::string URL() const;  // http://127.0.0.1:<port>

  // Adds a repository; with has_git, an empty bare repository is created
  // unless one exists. Returns its directory.
  std::string AddRepo(RepoMeta meta);
  std::string RepoDir(const std::string& owner, const std::string& name) const;
  void SetPushedAt(const std::string& owner, const std::string& name, std::string pushed_at);
  void RemoveRepo(const std::string& owner, const std::string& name);

  // A token and the login it belongs to. With a known token, private
  // repositories are listed and can be cloned; /user answers its login.
  void AddToken(const std::string& token, const std::string& login, int64_t user_id = 1);
  void AddInstallation(Installation installation);
  // Every git request must carry exactly this Authorization header.
  void RequireGitAuthorization(std::string header);

  void AddFault(std::string path_prefix, Fault fault);
  void ClearFaults();

  std::vector<RequestRecord> Requests() const;
  void ClearRequests();

  // Makes n small repositories "sample/repo-0001" ... with a few commits.
  void Generate(int n, const std::string& owner = "sample");

 public:
  struct State;

 private:
  void Routes();
  void HandleREST(const httplib::Request& req, httplib::Response& res);
  void HandleGit(const httplib::Request& req, httplib::Response& res);
  bool ApplyFault(const httplib::Request& req, httplib::Response& res);

  std::string root_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace stw::fakehub
