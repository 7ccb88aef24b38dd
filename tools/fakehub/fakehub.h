// A fake GitHub for tests, the offline demo and benchmarks: the REST
// endpoints the worker reads, served from a directory of bare repositories,
// with scriptable failures, and git's smart HTTP for cloning and pushing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

class Recording;

struct RepoMeta {
  std::string owner;
  std::string name;
  int64_t id = 0;
  std::string owner_type = "Organization";  // or "User"
  bool is_private = false;
  bool disabled = false;
  bool fork = false;
  bool archived = false;
  int64_t size_kib = 1;
  std::string default_branch = "main";
  // Empty: the newest change of the bare repository's refs.
  std::string pushed_at;
  // Without a git directory the repository is listed but cannot be cloned
  // (enough for listing benchmarks).
  bool has_git = true;
  // Empty: the fake's own address for the repository.
  std::string clone_url;
  // Empty: git@<the fake's host>:<owner>/<name>.git.
  std::string ssh_url;
  // Whether GitHub offers the repository a wiki, as it does by default.
  bool has_wiki = true;
  // Whether the wiki has pages: a bare repository at WikiDir, served at
  // <owner>/<name>.wiki.git. Without pages GitHub answers "not found".
  bool wiki = false;
};

// The project around a repository's code, as its REST API serves it. Times
// are RFC 3339 in UTC, as GitHub gives them; Stamp makes distinct ones.
struct Issue {
  int64_t number = 0;
  std::string title, body;
  std::string state = "open";
  bool pull = false;  // a pull request, which the issues list shows too
  std::string updated_at;
};
struct Comment {
  int64_t id = 0;
  int64_t number = 0;   // the issue or pull request it is on
  bool review = false;  // a pull request's review comment (on a line of its diff)
  std::string body;
  std::string updated_at;
};
struct Review {
  int64_t id = 0;
  int64_t number = 0;
  std::string state = "APPROVED";
  std::string body;
};
// A release's asset, as its listing shows it; its content is kept in a file
// and served through GitHub's redirect (AddReleaseAsset).
struct Asset {
  int64_t id = 0;
  std::string name;
  int64_t size = 0;
  std::string updated_at;
  std::string content_type = "application/octet-stream";
};
struct Release {
  int64_t id = 0;
  std::string tag, name, body;
  std::vector<Asset> assets;
  std::string author = "octo";  // the login of who published it
};
struct Label {
  int64_t id = 0;
  std::string name, color = "ededed";
};
struct Milestone {
  int64_t id = 0;
  int64_t number = 0;
  std::string title, state = "open";
};
struct Metadata {
  std::vector<Issue> issues;
  std::vector<Comment> comments;
  std::vector<Review> reviews;
  std::vector<Release> releases;
  std::vector<Label> labels;
  std::vector<Milestone> milestones;
};

// A gist as GitHub keeps it: a git repository of its own, served at
// <address>/gist/<id>.git (a secret one only with a token), listed by
// /gists to its owner's token, secret ones included, and by /gists/starred
// to whoever starred it.
struct GistMeta {
  std::string id;
  std::string owner;
  bool is_public = true;
  // Empty: the newest change of its repository's refs.
  std::string updated_at;
};

// A distinct time for the n-th change: 2026-01-01T00:00:00Z plus n seconds.
std::string Stamp(int64_t n);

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

// An OAuth app whose users log in through the device flow and whose tokens
// expire and are refreshed.
struct OAuthApp {
  std::string client_id;
  std::string client_secret;
  // Refreshes without the client secret are refused with
  // "incorrect_client_credentials".
  bool refresh_needs_secret = false;
  std::chrono::seconds token_lifetime{8 * 3600};           // 0: tokens do not expire
  std::chrono::seconds refresh_lifetime{184 * 24 * 3600};  // 0: no refresh tokens
  std::string token_prefix = "ghu_";                       // a GitHub App user token
};

// How the next device code behaves when its token is polled for: first
// slow_down answers, then pending ones, then the outcome.
struct DeviceScript {
  enum class Outcome { kApprove, kDeny, kExpire };
  int slow_down = 0;
  int slow_down_interval = 0;  // the interval the slow_down answers name; 0: none
  int pending = 0;
  Outcome outcome = Outcome::kApprove;
  std::string login = "octo";  // who approves
  int64_t user_id = 1;
  int interval = 5;
  int expires_in = 900;
};

struct RequestRecord {
  std::string method;
  std::string path;  // with the query
  std::string authorization;
  int status = 0;  // the answer's, once given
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
  // The bare repository of the wiki of owner/name (branch "master", as
  // GitHub's wikis have); AddRepo creates it for a meta with wiki set.
  std::string WikiDir(const std::string& owner, const std::string& name) const;
  void SetPushedAt(const std::string& owner, const std::string& name, std::string pushed_at);
  void RemoveRepo(const std::string& owner, const std::string& name);
  // Renames or transfers owner/name to new_owner/new_name (its git
  // directories, wiki and metadata move with it), as GitHub does: the old
  // name then answers 301 to /repositories/<id>, which answers the
  // repository under its new name.
  void MoveRepo(const std::string& owner, const std::string& name, const std::string& new_owner,
                const std::string& new_name);
  // Memberships and collaborations as /user/repos sees them: login reaches
  // every repository of organization org, or owner/name.
  void AddMember(const std::string& login, const std::string& org);
  void AddCollaborator(const std::string& login, const std::string& owner, const std::string& name);
  // Adds a gist with an empty bare repository unless one exists; returns its
  // directory.
  std::string AddGist(GistMeta meta);
  std::string GistDir(const std::string& id) const;
  void SetGistUpdatedAt(const std::string& id, std::string updated_at);
  void RemoveGist(const std::string& id);
  void StarGist(const std::string& login, const std::string& id);
  void UnstarGist(const std::string& login, const std::string& id);
  // A push to pull request number, as from a fork: a new commit on the
  // default branch's tip that no branch reaches, named by
  // refs/pull/<number>/head, and refs/pull/<number>/merge at GitHub's trial
  // merge of it. Neither moves the push time. Returns the head commit.
  std::string PushPullRequest(const std::string& owner, const std::string& name, int number);

  // A token and the login it belongs to. With a known token, private
  // repositories are listed and can be cloned; /user answers its login.
  void AddToken(const std::string& token, const std::string& login, int64_t user_id = 1);
  void AddInstallation(Installation installation);
  // Stars (or unstars) owner/name for login: /user/starred lists what the
  // token's login starred, newest first, and /user/starred/<owner>/<name>
  // answers 204 or 404.
  void Star(const std::string& login, const std::string& owner, const std::string& name);
  void Unstar(const std::string& login, const std::string& owner, const std::string& name);
  // A token that expires at the given time (REST answers 401 afterwards).
  void ExpireToken(const std::string& token, std::chrono::system_clock::time_point at);

  // OAuth: the device flow and the token endpoint on the same address.
  void AddOAuthApp(OAuthApp app);
  void ScriptDeviceLogin(DeviceScript script);
  // How many access tokens the token endpoint has issued (device codes and
  // refreshes).
  int TokensIssued() const;
  // Issues a login of the app for login at once, as an approved device code
  // would.
  struct IssuedLogin {
    std::string access_token, refresh_token;
  };
  IssuedLogin IssueLogin(const std::string& client_id, const std::string& login,
                         int64_t user_id = 1);

  // The app-manifest flow: the new-app form (for "octo", or an
  // organization) confirms at once and sends the browser back to the
  // manifest's redirect_url with a one-time code; the conversion answers
  // like GitHub, private key and webhook secret included, and the new app's
  // client id then works with the device flow.
  struct CreatedApp {
    std::string owner, name, slug, client_id, redirect_url;
  };
  std::vector<CreatedApp> CreatedApps() const;
  // Every git request must carry exactly this Authorization header.
  void RequireGitAuthorization(std::string header);

  // The metadata of a listed repository, replaced or changed in place.
  void SetMetadata(const std::string& owner, const std::string& name, Metadata metadata);
  void EditMetadata(const std::string& owner, const std::string& name,
                    const std::function<void(Metadata&)>& edit);
  // A token (or installation) without a permission: requests for
  // "issues" (issues and their comments) or "pulls" are answered 403
  // "Resource not accessible by integration".
  void DenyMetadata(const std::string& token, const std::string& kind);
  // The metadata requests answered before the primary rate limit runs out
  // (304s cost nothing, as on GitHub); then 403 with X-RateLimit-Remaining 0
  // and a reset reset_in from now. Negative: no limit.
  void SetRateLimit(int64_t remaining, std::chrono::seconds reset_in);
  // Gives each repository of owner made by Generate issues, pull requests
  // and comments spread over them, a review per pull request, two labels,
  // a milestone and a release.
  void GenerateMetadata(const std::string& owner, int issues, int pulls, int comments);

  // Git LFS, as GitHub serves it: the batch API at
  // <address>/<owner>/<name>.git/info/lfs/objects/batch (basic transfer,
  // downloads only; a private repository's needs a token as its git does;
  // a request without a User-Agent is refused with 403, one whose object
  // has no size or a negative one with 422, as the batch API validates it)
  // hands out download addresses on a media host path that take only the
  // header the batch answer names. AddLFSObject stores content for
  // owner/name and returns the text of its pointer file, to commit in its
  // place; RemoveLFSObject forgets an object (its pointer stays, the batch
  // API answers 404 for it); LFSDownloads counts the objects downloaded.
  std::string AddLFSObject(const std::string& owner, const std::string& name,
                           const std::string& content);
  void RemoveLFSObject(const std::string& owner, const std::string& name, const std::string& oid);
  int LFSDownloads() const;
  // Gives every repository of owner the same count LFS objects of bytes
  // random bytes each, committed as pointers on its main branch (for the
  // benchmarks: repositories that share their objects).
  void GenerateLFS(const std::string& owner, int count, int64_t bytes);

  // Release assets, as GitHub serves them: listed with their release (the
  // releases listing serves the newest 1,000 and refuses a page past them
  // with 422, as GitHub does; each release is also read by its tag at
  // /repos/<owner>/<name>/releases/tags/<tag>, and /repos/<owner>/<name>/tags
  // lists the git repository's tags with those of its releases), and
  // GET /repos/<owner>/<name>/releases/assets/<id> with "Accept:
  // application/octet-stream" answers 302 to a signed media address that
  // refuses any Authorization header (400), as GitHub's storage host does.
  // AddReleaseAsset adds content as an asset of owner/name's release with
  // release_id and returns its id; AssetDownloads counts the media
  // downloads.
  int64_t AddReleaseAsset(const std::string& owner, const std::string& name, int64_t release_id,
                          const std::string& asset_name, const std::string& content);
  int AssetDownloads() const;
  // With streamed, the asset endpoint answers 200 with the content itself,
  // as GitHub may ("API clients should handle both a 200 or 302 response").
  void StreamAssets(bool streamed);
  // Gives every repository of owner a release with count assets of bytes
  // random bytes each (for the benchmarks).
  void GenerateAssets(const std::string& owner, int count, int64_t bytes);

  // GitHub's secondary rate limit on concurrent requests: a REST request
  // that finds max_in_flight of the same token's (its Authorization header,
  // none counting as one) in flight is answered 403 with Retry-After
  // retry_after and GitHub's message. 0: no limit.
  void SetSecondaryLimit(int max_in_flight, std::chrono::seconds retry_after);
  // How long each REST answer takes, as GitHub's take a while: requests
  // sent at once overlap.
  void SetLatency(std::chrono::milliseconds latency);
  // The most REST requests of one token seen in flight at once, and how many
  // the secondary limit refused.
  int MaxInFlight() const;
  int SecondaryLimited() const;

  void AddFault(std::string path_prefix, Fault fault);
  void ClearFaults();

  std::vector<RequestRecord> Requests() const;
  void ClearRequests();

  // Records every REST request and its answer (not git's, LFS's, the
  // storage hosts' or the login pages') as JSON lines in a file of its own
  // under dir, from the next Start on. Without it, Start records under the
  // directory the environment variable STW_FAKEHUB_RECORD names, if set.
  void RecordTo(std::string dir);

  // Makes n small repositories "sample/repo-0001" ... with a few commits;
  // with wikis, each has a wiki with pages too.
  void Generate(int n, const std::string& owner = "sample", bool wikis = false);

 public:
  struct State;

 private:
  void Routes();
  void Serve(const httplib::Request& req, httplib::Response& res);
  void HandleREST(const httplib::Request& req, httplib::Response& res);
  void HandleMetadata(const httplib::Request& req, httplib::Response& res, const std::string& owner,
                      const std::string& name, const std::string& rest);
  void HandleGit(const httplib::Request& req, httplib::Response& res);
  void HandleLFS(const httplib::Request& req, httplib::Response& res);
  // The asset endpoint of the REST API (the lock is not held), and the
  // media addresses it redirects to.
  void HandleAsset(const httplib::Request& req, httplib::Response& res, const std::string& owner,
                   const std::string& name, const Metadata& metadata, int64_t id);
  void HandleAssetMedia(const httplib::Request& req, httplib::Response& res);
  void HandleOAuth(const httplib::Request& req, httplib::Response& res);
  void HandleAppManifest(const httplib::Request& req, httplib::Response& res);
  bool ApplyFault(const httplib::Request& req, httplib::Response& res);

  std::string root_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
  std::string record_dir_;
  std::unique_ptr<Recording> recording_;
};

}  // namespace stw::fakehub
