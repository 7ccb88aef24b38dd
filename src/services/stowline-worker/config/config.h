// The worker's settings, read from the environment and validated as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/settings/metadata.h"
#include "services/stowline-worker/settings/retention.h"
#include "services/stowline-worker/settings/sink_kind.h"

namespace stw::config {

using AccountKind = std::string;
inline constexpr std::string_view kOrganization = "organization";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kPrivate = "private";

struct Account {
  AccountKind Kind;
  std::string Login;  // empty for the private kind

  // "private repositories of the token owner", or the kind and the login.
  std::string String() const;
  bool operator==(const Account&) const = default;
};

// How every part of the worker obtains a GitHub token for an account.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual Result<std::string> Token(const Context& ctx, const Account& account) const = 0;
};

// The two tokens of the environment: the private one for the private
// account, the personal one for every other. Never fails; an unset token is
// an empty text.
class EnvTokens : public TokenProvider {
 public:
  EnvTokens(std::string personal, std::string private_token)
      : Personal(std::move(personal)), Private(std::move(private_token)) {}
  Result<std::string> Token(const Context& ctx, const Account& account) const override;

  std::string Personal;
  std::string Private;
};

struct S3 {
  std::string Endpoint;  // host and optional port, no scheme
  bool UseSSL = true;
  std::string Bucket;
  std::string Prefix;
  std::string Region;
  std::string AccessKeyID;
  std::string SecretAccessKey;  // a secret: never logged
};

struct Config {
  std::string APIURL;
  std::vector<std::string> Organizations;
  std::vector<std::string> Users;
  std::string PersonalToken;  // secret
  std::string PrivateToken;   // secret
  std::shared_ptr<const TokenProvider> Tokens;
  std::string Transport;
  std::string SSHHost;
  std::string ServerURL;
  std::string Discovery;
  // GitHub's REST requests of one token: at most so many in flight, and
  // started in any minute (0: unpaced), whatever the concurrency.
  int MaxRequestsInFlight = 0;
  int MaxRequestsPerMinute = 0;
  settings::Format Format;
  int Concurrency = 0;
  std::string WorkDir;
  // Where the mirrors of repositories are kept between runs; empty when
  // every archive is made from a fresh clone (BACKUP_CACHE=false).
  std::string CacheDir;
  bool VerifyContent = false;
  settings::SinkKind Sink = settings::SinkKind::kLocal;
  std::string RepoPath;
  std::string ReposDir;
  std::string Branch;
  std::string AuthorName;
  std::string AuthorEmail;
  int PushBatch = 0;
  // A git destination whose visibility is unknown counts as private.
  bool DestinationPrivate = false;
  // Listed repositories left out of scope: owner/name patterns, forks,
  // archived repositories.
  std::vector<std::string> Exclude;
  bool SkipForks = false;
  bool SkipArchived = false;
  // Whether the wikis of repositories in scope are backed up beside them.
  bool Wikis = false;
  // Whether release assets are backed up beside their repositories (the
  // largest one downloaded is AssetMaxSize bytes).
  bool ReleaseAssets = false;
  // Whether the Git LFS objects of every archived repository are backed up.
  bool LFS = false;
  settings::MetadataKinds Metadata;
  // Whether bundles carry the pull-request heads (refs/pull/*/head).
  bool PullRefs = false;
  // Whether the repositories the token owner starred are listed too (the
  // largest backed up is StarredMaxSize).
  bool Starred = false;
  // Whether the token owner's gists, secret ones included, are backed up
  // (BACKUP_GISTS=true), and also those it starred (=starred).
  bool Gists = false;
  bool StarredGists = false;
  // The public keys every stored archive is encrypted to; none: archives
  // are stored as they are made.
  std::vector<age::Recipient> EncryptTo;
  // The identity file verify and restore decrypt with; empty: none.
  std::string DecryptIdentity;
  std::string LocalDir;
  config::S3 S3;
  bool PruneDeleted = false;
  std::chrono::nanoseconds PruneAfter{0};
  // The largest starred repository backed up, in bytes by GitHub's size.
  int64_t StarredMaxSize = 0;
  int64_t AssetMaxSize = settings::kDefaultAssetMaxSize;
  int MaxDeletions = 0;
  std::string DBPath;
  std::string DatabaseURL;
  int64_t AccountID = 0;
  std::string LogLevel;
  std::chrono::nanoseconds MinInterval{0};
  std::string ControlPlaneURL;
  std::string ResearchKey;  // secret
  // Which generations of each archive are kept; no rule set: the current
  // archive and one previous generation.
  settings::KeepPolicy Keep;
  // Where each run leaves its metrics for the node exporter; empty: nowhere.
  std::string MetricsFile;
  // The check-in address of a cron-monitoring service, normalised; empty:
  // none. Secret: its path names the check.
  std::string NotifyURL;

  // One organization account per organization, one user account per user,
  // then the private account when the private token is set.
  std::vector<Account> Accounts() const;
};

struct Auth {
  std::string ServerURL;
  std::string APIURL;
  std::string ClientID;
  std::string OpenRouterURL;
  std::string Discovery;
  bool PersonalTokenSet = false;
  bool PrivateTokenSet = false;
  std::string ControlPlaneURL;
  bool DatabaseSet = false;
  bool Display = false;
};

// Looks a variable up: its value, or nothing when it is absent.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as a Lookup.
std::optional<std::string> LookupEnv(std::string_view name);

Result<Config> LoadFrom(const Lookup& lookup);
Result<Config> Load();

// Where a run reports its end (BACKUP_METRICS_FILE, BACKUP_NOTIFY_URL), read
// and checked alone: a run whose other settings are refused still reports
// that it failed, where these are valid.
struct Monitoring {
  std::string MetricsFile;  // absolute; empty: none
  std::string NotifyURL;    // normalised; empty: none. Secret
};
Result<Monitoring> LoadMonitoringFrom(const Lookup& lookup);
Result<Monitoring> LoadMonitoring();

// osName is the system the program runs on ("linux", "darwin", "windows").
Result<Auth> LoadAuthFrom(const Lookup& lookup, std::string_view os_name);
Result<Auth> LoadAuth();

// The variables that hold secrets: the settings' tokens and keys, and
// database addresses, which carry passwords. They are never logged, and no
// child process (git, the GitHub CLI, the browser opener) inherits them.
const std::vector<std::string>& SecretSettings();

// Loads the environment files; returns the files loaded.
Result<std::vector<std::string>> LoadEnv();

// Where the operator keeps the worker's settings: ENV_FILE, else the .env
// of the source tree the program runs from, else none.
struct Settings {
  std::string path;          // empty: none
  bool source_tree = false;  // the program runs from a source tree
  // The path, or a stand-in text for messages when there is none.
  std::string Name() const;
};
Settings SettingsFile();

// The per-user configuration directory: $XDG_CONFIG_HOME/stowline, else
// $HOME/.config/stowline. Nothing is created.
Result<std::string> Dir();

}  // namespace stw::config
