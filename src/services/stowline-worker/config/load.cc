#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/envfile/envfile.h"
#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/service_address.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/config/reader.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/metadata.h"
#include "services/stowline-worker/settings/repo_filter.h"
#include "services/stowline-worker/settings/retention.h"
#include "services/stowline-worker/settings/sink_kind.h"
#include "services/stowline-worker/settings/size.h"
#include "services/stowline-worker/settings/transport.h"

namespace stw::config {

using namespace std::chrono_literals;

std::string Account::String() const {
  if (Kind == kPrivate) return "private repositories of the token owner";
  return Kind + " " + Login;
}

Result<std::string> EnvTokens::Token(const Context& /*ctx*/, const Account& account) const {
  return account.Kind == kPrivate ? Private : Personal;
}

std::vector<Account> Config::Accounts() const {
  std::vector<Account> accounts;
  accounts.reserve(Organizations.size() + Users.size() + 1);
  for (const auto& login : Organizations) accounts.push_back({std::string(kOrganization), login});
  for (const auto& login : Users) accounts.push_back({std::string(kUser), login});
  if (!PrivateToken.empty()) accounts.push_back({std::string(kPrivate), ""});
  return accounts;
}

namespace {

// The recipients archives are encrypted to, from the list or from the file
// (one of them), and the identity file verify and restore read.
void LoadEncryption(Reader& r, Config& c) {
  const std::string list = r.Str("BACKUP_ENCRYPT_RECIPIENTS");
  const std::string file = r.Str("BACKUP_ENCRYPT_RECIPIENTS_FILE");
  if (!list.empty() && !file.empty()) {
    r.Failf("set BACKUP_ENCRYPT_RECIPIENTS or BACKUP_ENCRYPT_RECIPIENTS_FILE, not both");
  } else if (!list.empty()) {
    if (auto recipients = age::ParseRecipients(list, "BACKUP_ENCRYPT_RECIPIENTS")) {
      c.EncryptTo = std::move(*recipients);
    } else {
      r.Failf("{}", recipients.error().Message());
    }
  } else if (!file.empty()) {
    auto fd = files::Open(file, O_RDONLY | O_CLOEXEC);
    auto text = fd ? files::ReadAll(fd->get(), file) : Result<std::string>(Fail(fd.error()));
    struct stat info {};
    if (!text) {
      r.Failf("BACKUP_ENCRYPT_RECIPIENTS_FILE: {}", text.error().Message());
    } else if (fstat(fd->get(), &info) != 0) {
      r.Failf("BACKUP_ENCRYPT_RECIPIENTS_FILE: {}: {}", file, ErrnoError(errno));
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // Whoever can write it adds a recipient to every later backup.
      r.Failf(
          "BACKUP_ENCRYPT_RECIPIENTS_FILE: {} can be written by others than its owner (mode {:o}), who could add a recipient to every later backup; make it writable by its owner only: chmod go-w {}",
          file, info.st_mode & 07777, file);
    } else if (auto recipients = age::ParseRecipients(*text, file)) {
      c.EncryptTo = std::move(*recipients);
    } else {
      r.Failf("BACKUP_ENCRYPT_RECIPIENTS_FILE: {}", recipients.error().Message());
    }
  }
  c.DecryptIdentity = r.Str("BACKUP_DECRYPT_IDENTITY");
}

// Where a run reports its end.
Monitoring ReadMonitoring(Reader& r) {
  Monitoring m;
  m.MetricsFile = r.Str("BACKUP_METRICS_FILE");
  if (!m.MetricsFile.empty()) {
    // The node exporter's textfile collector reads only these.
    if (!m.MetricsFile.ends_with(".prom")) {
      r.Failf(
          "BACKUP_METRICS_FILE {} must end in .prom, the only files the node exporter's textfile collector reads",
          text::Quote(m.MetricsFile));
    } else if (auto absolute = files::Abs(m.MetricsFile)) {
      m.MetricsFile = std::move(*absolute);
    } else {
      r.Failf("BACKUP_METRICS_FILE {}: {}", text::Quote(m.MetricsFile), absolute.error().Message());
    }
  }
  if (const std::string notify = r.Str("BACKUP_NOTIFY_URL"); !notify.empty()) {
    // Never echoed: the address is what lets anyone check in for this machine.
    if (auto normalised = url::NormalizeServiceAddress(notify, "BACKUP_NOTIFY_URL", false)) {
      m.NotifyURL = std::move(*normalised);
    } else {
      r.Failf("{}", normalised.error().Message());
    }
  }
  return m;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<Config> LoadFrom(const Lookup& lookup) {
  Reader r(lookup);
  Config c;
  c.APIURL = r.Str("GITHUB_API_URL", settings::kDefaultAPIURL);
  c.Organizations = r.List("ORG_ACCOUNT");
  c.Users = r.List("PROJECT_ACCOUNT");
  c.PersonalToken = r.Str("GITHUB_TOKEN_PERSONAL");
  c.PrivateToken = r.Str("GITHUB_TOKEN_PRIVATE");
  c.SSHHost = r.Str("GIT_SSH_HOST");
  c.ServerURL = r.Str("GITHUB_SERVER_URL", settings::kDefaultServerURL);
  c.Discovery = text::ToLowerUnicode(r.Str("GITHUB_DISCOVERY", "auto"));
  c.Concurrency =
      static_cast<int>(r.Integer("BACKUP_CONCURRENCY", settings::kDefaultConcurrency, 1, 32));
  c.MaxRequestsInFlight = static_cast<int>(
      r.Integer("GITHUB_MAX_REQUESTS_IN_FLIGHT", settings::kDefaultMaxRequestsInFlight, 1, 100));
  c.MaxRequestsPerMinute = static_cast<int>(r.Integer(
      "GITHUB_MAX_REQUESTS_PER_MINUTE", settings::kDefaultMaxRequestsPerMinute, 0, 1000000));
  c.WorkDir = r.Str("BACKUP_WORK_DIR", "_Work");
  c.RepoPath = r.Str("BACKUP_REPO_PATH");
  c.ReposDir = r.Str("REPOS_PATH", "_Repos");
  c.Branch = r.Str("BACKUP_REPO_BRANCH", settings::kDefaultBranch);
  c.AuthorName = r.Str("BACKUP_GIT_AUTHOR_NAME");
  c.AuthorEmail = r.Str("BACKUP_GIT_AUTHOR_EMAIL");
  c.PushBatch =
      static_cast<int>(r.Integer("BACKUP_GIT_PUSH_BATCH", settings::kDefaultPushBatch, 1, 1000));
  c.LocalDir = r.Str("BACKUP_LOCAL_DIR");
  c.PruneDeleted = r.Boolean("BACKUP_PRUNE_DELETED", false);
  c.DestinationPrivate = r.Boolean("BACKUP_DESTINATION_PRIVATE", false);
  c.Exclude = r.List("BACKUP_EXCLUDE");
  for (const auto& pattern : c.Exclude) {
    if (Status checked = settings::CheckPattern(pattern); !checked)
      r.Failf("BACKUP_EXCLUDE: {}", checked.error().Message());
  }
  c.SkipForks = r.Boolean("BACKUP_SKIP_FORKS", false);
  c.SkipArchived = r.Boolean("BACKUP_SKIP_ARCHIVED", false);
  c.Wikis = r.Boolean("BACKUP_WIKIS", false);
  c.PullRefs = r.Boolean("BACKUP_PULL_REFS", false);
  if (const std::string gists = r.Str("BACKUP_GISTS"); gists == "starred") {
    c.Gists = c.StarredGists = true;
  } else if (const auto on = Reader::BooleanWord(gists); on || gists.empty()) {
    c.Gists = on.value_or(false);
  } else {
    r.Failf("BACKUP_GISTS={} must be true, false or starred", text::Quote(gists));
  }
  c.Starred = r.Boolean("BACKUP_STARRED", false);
  c.StarredMaxSize = settings::kDefaultStarredMaxSize;
  if (const std::string size = r.Str("BACKUP_STARRED_MAX_SIZE"); !size.empty()) {
    if (auto bytes = settings::ParseSize(size)) {
      c.StarredMaxSize = *bytes;
    } else {
      r.Failf("BACKUP_STARRED_MAX_SIZE: {}", bytes.error().Message());
    }
  }
  c.ReleaseAssets = r.Boolean("BACKUP_RELEASE_ASSETS", false);
  c.LFS = r.Boolean("BACKUP_LFS", false);
  if (const std::string size = r.Str("BACKUP_ASSET_MAX_SIZE"); !size.empty()) {
    if (auto bytes = settings::ParseSize(size)) {
      c.AssetMaxSize = *bytes;
    } else {
      r.Failf("BACKUP_ASSET_MAX_SIZE: {}", bytes.error().Message());
    }
  }
  LoadEncryption(r, c);
  if (auto kinds = settings::ParseMetadataKinds(r.Str("BACKUP_METADATA"))) {
    c.Metadata = *kinds;
  } else {
    r.Failf("BACKUP_METADATA: {}", kinds.error().Message());
  }
  c.PruneAfter = r.Duration("BACKUP_PRUNE_AFTER", settings::kDefaultPruneAfter);
  c.MaxDeletions = static_cast<int>(
      r.Integer("BACKUP_MAX_DELETIONS", settings::kDefaultMaxDeletions, 0, 1000000));
  c.DBPath = r.Str("DB_PATH", "./app.db");
  c.DatabaseURL = r.Str("DATABASE_URL", r.Str("POSTGRES_URL"));
  c.AccountID = r.Integer("BACKUP_ACCOUNT_ID", 1, 1, INT64_MAX);
  c.LogLevel = r.Str("LOG_LEVEL", "info");
  c.MinInterval = r.Duration("BACKUP_MIN_INTERVAL", settings::kDefaultMinInterval);
  c.VerifyContent = r.Boolean("BACKUP_VERIFY_CONTENT", true);
  const bool cache = r.Boolean("BACKUP_CACHE", true);
  c.CacheDir = r.Str("BACKUP_CACHE_DIR");
  c.ControlPlaneURL = r.ControlPlane();
  for (const auto& [name, rule] :
       {std::pair{"BACKUP_KEEP_LAST", &c.Keep.Last}, std::pair{"BACKUP_KEEP_DAILY", &c.Keep.Daily},
        std::pair{"BACKUP_KEEP_WEEKLY", &c.Keep.Weekly},
        std::pair{"BACKUP_KEEP_MONTHLY", &c.Keep.Monthly}}) {
    if (!r.Str(name).empty()) *rule = static_cast<int>(r.Integer(name, 0, 0, settings::kMaxKeep));
  }
  {
    Monitoring monitoring = ReadMonitoring(r);
    c.MetricsFile = std::move(monitoring.MetricsFile);
    c.NotifyURL = std::move(monitoring.NotifyURL);
  }

  c.Tokens = std::make_shared<EnvTokens>(c.PersonalToken, c.PrivateToken);

  r.HTTPURL("GITHUB_API_URL", c.APIURL);
  r.HTTPURL("GITHUB_SERVER_URL", c.ServerURL);
  if (c.Discovery != "auto" && c.Discovery != "accounts") {
    r.Failf("GITHUB_DISCOVERY {} is not auto or accounts", text::Quote(c.Discovery));
  }
  for (const auto* names : {&c.Organizations, &c.Users}) {
    for (const auto& name : *names) {
      if (name.find_first_of("/ ") != std::string::npos) {
        r.Failf("account {} in ORG_ACCOUNT or PROJECT_ACCOUNT is not a GitHub login",
                text::Quote(name));
      }
    }
  }
  if (c.Accounts().empty() && c.Discovery == "accounts") {
    r.Failf("nothing to back up: set ORG_ACCOUNT, PROJECT_ACCOUNT or GITHUB_TOKEN_PRIVATE");
  }
  if (auto absolute = files::Abs(c.WorkDir)) {
    c.WorkDir = std::move(*absolute);
  } else {
    r.Failf("BACKUP_WORK_DIR {}: {}", text::Quote(c.WorkDir), absolute.error().Message());
  }
  if (!cache) {
    c.CacheDir.clear();
  } else {
    // Beside the state file, which is never shared between runs at once.
    if (c.CacheDir.empty())
      c.CacheDir = (std::filesystem::path(c.DBPath.empty() ? c.WorkDir : c.DBPath).parent_path() /
                    settings::kMirrorsDir)
                       .string();
    if (auto absolute = files::Abs(c.CacheDir)) {
      c.CacheDir = std::move(*absolute);
    } else {
      r.Failf("BACKUP_CACHE_DIR {}: {}", text::Quote(c.CacheDir), absolute.error().Message());
    }
  }
  if (auto transport = settings::ParseTransport(r.Str("GIT_TRANSPORT", settings::kTransportAuto))) {
    c.Transport = *transport;
  } else {
    r.Failf("GIT_TRANSPORT: {}", transport.error().Message());
  }
  if (auto format = settings::ParseFormat(r.Str("BACKUP_FORMAT", settings::kBundle))) {
    c.Format = *format;
    if (c.PullRefs && c.Format != settings::kBundle) {
      r.Failf(
          "BACKUP_PULL_REFS=true needs BACKUP_FORMAT=bundle: a tarball holds the default branch only");
    }
  } else {
    r.Failf("BACKUP_FORMAT: {}", format.error().Message());
  }
  std::string sink = text::ToLowerUnicode(r.Str("BACKUP_SINK"));
  if (sink.empty() && !c.RepoPath.empty()) sink = "git";
  if (sink.empty()) {
    r.Failf(
        "no backup destination: set BACKUP_REPO_PATH (git sink) or BACKUP_SINK=local or BACKUP_SINK=s3");
  } else if (const auto kind = settings::SinkKindOf(sink)) {
    c.Sink = *kind;
    switch (*kind) {
      case settings::SinkKind::kGit:
        if (c.RepoPath.empty()) r.Failf("BACKUP_SINK=git needs BACKUP_REPO_PATH");
        if (c.Keep.Any()) {
          r.Failf(
              "BACKUP_KEEP_LAST, _DAILY, _WEEKLY and _MONTHLY apply to the local and s3 sinks; the git destination keeps every generation in its history");
        }
        break;
      case settings::SinkKind::kLocal:
        if (c.LocalDir.empty()) r.Failf("BACKUP_SINK=local needs BACKUP_LOCAL_DIR");
        break;
      case settings::SinkKind::kS3:
        c.S3 = r.S3();
        break;
    }
  } else {
    r.Failf("BACKUP_SINK {} is not git, local or s3", text::Quote(sink));
  }
  c.ResearchKey = r.Str("RESEARCH_HMAC_KEY");
  constexpr size_t kMinResearchKey = 32;
  if (!c.ResearchKey.empty() && c.ResearchKey.size() < kMinResearchKey) {
    r.Failf("RESEARCH_HMAC_KEY must have at least {} characters", kMinResearchKey);
  }
  if (Error problems = r.Problems()) return Fail(problems);
  return c;
}

Result<Config> Load() { return LoadFrom(LookupEnv); }

Result<Monitoring> LoadMonitoringFrom(const Lookup& lookup) {
  Reader r(lookup);
  Monitoring m = ReadMonitoring(r);
  if (Error problems = r.Problems()) return Fail(problems);
  return m;
}

Result<Monitoring> LoadMonitoring() { return LoadMonitoringFrom(LookupEnv); }

Result<Auth> LoadAuthFrom(const Lookup& lookup, std::string_view os_name) {
  Reader r(lookup);
  Auth a;
  a.ServerURL = r.Str("GITHUB_SERVER_URL", settings::kDefaultServerURL);
  a.APIURL = r.Str("GITHUB_API_URL", settings::kDefaultAPIURL);
  a.ClientID = r.Str("GITHUB_APP_CLIENT_ID");
  a.OpenRouterURL = r.Str("OPENROUTER_URL", settings::kDefaultOpenRouterURL);
  a.Discovery = text::ToLowerUnicode(r.Str("GITHUB_DISCOVERY", "auto"));
  a.PersonalTokenSet = !r.Str("GITHUB_TOKEN_PERSONAL").empty();
  a.PrivateTokenSet = !r.Str("GITHUB_TOKEN_PRIVATE").empty();
  a.DatabaseSet = !r.Str("DATABASE_URL", r.Str("POSTGRES_URL")).empty();
  a.ControlPlaneURL = r.ControlPlane();
  if (os_name == "windows" || os_name == "darwin") {
    // A login reached through a remote shell has no local browser.
    a.Display = r.Str("SSH_CONNECTION").empty() && r.Str("SSH_TTY").empty();
  } else {
    a.Display = !r.Str("DISPLAY").empty() || !r.Str("WAYLAND_DISPLAY").empty();
  }
  r.HTTPURL("GITHUB_SERVER_URL", a.ServerURL);
  r.HTTPURL("GITHUB_API_URL", a.APIURL);
  r.HTTPURL("OPENROUTER_URL", a.OpenRouterURL);
  if (Error problems = r.Problems()) return Fail(problems);
  return a;
}

Result<Auth> LoadAuth() { return LoadAuthFrom(LookupEnv, "linux"); }

namespace {

// The checkout this program was built from: stowline.mod at its root.
const envfile::SourceTree kWorkerTree{"stowline.mod", "stowline-worker"};

}  // namespace

Result<std::vector<std::string>> LoadEnv() { return envfile::Load(kWorkerTree); }

Settings SettingsFile() {
  Settings settings;
  const auto root = envfile::FindRoot(kWorkerTree);
  settings.source_tree = root.has_value();
  if (auto named = LookupEnv("ENV_FILE"); named && !named->empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*named, ec);
    settings.path = ec ? *named : absolute.string();
  } else if (root) {
    settings.path = (std::filesystem::path(*root) / ".env").string();
  }
  return settings;
}

std::string Settings::Name() const {
  return path.empty() ? "the worker's settings file (worker.env)" : path;
}

const std::vector<std::string>& SecretSettings() {
  static const std::vector<std::string> kNames = {
      "GITHUB_TOKEN_PERSONAL", "GITHUB_TOKEN_PRIVATE", "BACKUP_S3_SECRET_ACCESS_KEY",
      "OPENROUTER_API_KEY",    "RESEARCH_HMAC_KEY",    "DATABASE_URL",
      "POSTGRES_URL",          "BACKUP_NOTIFY_URL"};
  return kNames;
}

Result<std::string> Dir() {
  std::filesystem::path base;
  if (auto xdg = LookupEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = LookupEnv("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return Fail(Errorf("find the configuration directory: {}",
                       Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined")));
  }
  if (!base.is_absolute()) {
    return Fail(Errorf("find the configuration directory: {}",
                       Errorf("path in $XDG_CONFIG_HOME is relative")));
  }
  return (base / "stowline").string();
}

}  // namespace stw::config
