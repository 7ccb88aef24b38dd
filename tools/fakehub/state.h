// The fake GitHub's shared state (private to fakehub).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/fakehub/fakehub.h"

namespace stw::fakehub {

struct DeviceCodeState {
  std::string client_id;
  DeviceScript script;
};

struct RefreshTokenState {
  std::string client_id;
  std::string login;
  int64_t user_id = 0;
  std::chrono::system_clock::time_point expires;
  bool used = false;
};

struct ManifestCode {
  FakeHub::CreatedApp app;
  std::string owner_type;
  std::map<std::string, std::string> permissions;  // what the manifest asked for
  bool used = false;
};

struct FakeHub::State {
  mutable std::mutex mu;
  std::map<std::string, RepoMeta> repos;                          // by lower-case owner/name
  std::map<std::string, std::pair<std::string, int64_t>> tokens;  // token -> login, id
  std::vector<Installation> installations;
  // login -> the repositories it starred (owner/name, lower case), newest first
  std::map<std::string, std::vector<std::string>> starred;
  // Old lower-case owner/name -> the id of the repository it was moved to.
  std::map<std::string, int64_t> moved;
  // login -> the organizations it belongs to, and the repositories (owner/name,
  // lower case) it collaborates on.
  std::map<std::string, std::set<std::string>> memberships;
  std::map<std::string, std::set<std::string>> collaborations;
  std::map<std::string, GistMeta> gists;  // by id
  // login -> the gists it starred (ids), newest first
  std::map<std::string, std::vector<std::string>> starred_gists;
  std::vector<std::pair<std::string, Fault>> faults;
  std::vector<RequestRecord> requests;
  std::map<std::string, std::chrono::system_clock::time_point> token_expiry;
  std::map<std::string, OAuthApp> apps;  // by client id
  std::vector<DeviceScript> device_scripts;
  std::map<std::string, DeviceCodeState> device_codes;
  std::map<std::string, RefreshTokenState> refresh_tokens;
  int tokens_issued = 0;
  std::map<std::string, ManifestCode> manifest_codes;
  std::vector<FakeHub::CreatedApp> created_apps;
  std::string git_authorization;
  std::map<std::string, Metadata> metadata;                // by lower-case owner/name
  std::map<std::string, std::vector<std::string>> denied;  // token -> kinds of metadata
  // The secondary limit: REST requests in flight by Authorization header.
  std::map<std::string, int> in_flight;
  int max_in_flight_seen = 0;
  int secondary_max = 0;
  std::chrono::seconds secondary_retry_after{0};
  int secondary_limited = 0;
  std::chrono::milliseconds latency{0};
  int64_t rate_remaining = -1;
  std::chrono::system_clock::time_point rate_reset;
  int64_t next_id = 1000;
  // Git LFS: by lower-case owner/name, the objects (oid -> size) it holds;
  // their content is kept in files named by oid under the root.
  std::map<std::string, std::map<std::string, int64_t>> lfs;
  int lfs_downloads = 0;
  std::string lfs_media_auth;     // the header media downloads take, once made
  std::string asset_signing_key;  // signs asset media addresses, once made
  int asset_downloads = 0;
  bool stream_assets = false;  // the asset endpoint answers 200 with the content
};

// The newest change of a bare repository's references, as GitHub's
// pushed_at (RFC 3339, whole seconds); empty when it has none.
std::string RefsTime(const std::filesystem::path& repo);

std::string Lower(std::string_view s);

// The directory of the root the gists' repositories are kept in, and the
// first part of their addresses: <address>/gist/<id>.git.
inline constexpr std::string_view kGistRoot = "gist";

// Whether the Authorization header carries a live token, as git sends one.
bool GitAuthorized(const FakeHub::State& state, const std::string& authorization);

// Whether token is known and not expired; the state's lock is held.
bool Live(const FakeHub::State& state, const std::string& token);

}  // namespace stw::fakehub
