#include "services/stowline-worker/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace stw::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

Lookup From(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

Env Base() {
  return {{"BACKUP_REPO_PATH", "git@example.com:backups.git"}, {"ORG_ACCOUNT", "octo"}};
}

Env With(Env env, const Env& extra) {
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

std::string Problem(const Env& env) {
  auto got = LoadFrom(From(env));
  if (got) return "<loaded>";
  const std::string prefix = "invalid worker configuration: ";
  const std::string& message = got.error().Message();
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  return message.substr(prefix.size());
}

TEST(LoadFromTest, MinimalEnvironmentGetsTheDefaults) {
  auto c = LoadFrom(From(Base()));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->APIURL, "https://api.github.com");
  EXPECT_EQ(c->ServerURL, "https://github.com");
  EXPECT_EQ(c->Sink, settings::SinkKind::kGit);
  EXPECT_EQ(c->Discovery, "auto");
  EXPECT_EQ(c->Transport, "auto");
  EXPECT_EQ(c->Format, "bundle");
  EXPECT_EQ(c->Concurrency, 5);
  EXPECT_EQ(c->PushBatch, 10);
  EXPECT_FALSE(c->PruneDeleted);
  EXPECT_EQ(c->PruneAfter, 720h);
  EXPECT_EQ(c->MaxDeletions, 5);
  EXPECT_EQ(c->DBPath, "./app.db");
  EXPECT_EQ(c->MinInterval, 144h);
  EXPECT_TRUE(c->VerifyContent);
  EXPECT_FALSE(c->Wikis);
  EXPECT_FALSE(c->PullRefs);
  EXPECT_FALSE(c->Starred);
  EXPECT_FALSE(c->Gists);
  EXPECT_EQ(c->StarredMaxSize, int64_t{1} << 30);
  EXPECT_EQ(c->WorkDir, (std::filesystem::current_path() / "_Work").string());
  EXPECT_EQ(c->ReposDir, "_Repos");
  EXPECT_EQ(c->Branch, "main");
  EXPECT_EQ(c->AccountID, 1);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->ControlPlaneURL, "");
  EXPECT_EQ(c->MetricsFile, "");
  EXPECT_EQ(c->NotifyURL, "");
  EXPECT_FALSE(c->Keep.Any());
  EXPECT_EQ(c->Accounts(), (std::vector<Account>{{"organization", "octo"}}));
}

TEST(LoadFromTest, ValuesAreTrimmedAndBlankMeansUnset) {
  auto c = LoadFrom(From(With(Base(), {{"BACKUP_CONCURRENCY", "  "},
                                       {"ORG_ACCOUNT", " a , ,b,, "},
                                       {"PROJECT_ACCOUNT", "me"},
                                       {"GITHUB_TOKEN_PRIVATE", " tok "},
                                       {"GITHUB_DISCOVERY", "ACCOUNTS"},
                                       {"BACKUP_PRUNE_AFTER", "1h30m"},
                                       {"BACKUP_MAX_DELETIONS", "0"},
                                       {"BACKUP_FORMAT", " TarBall "},
                                       {"GIT_TRANSPORT", "SSH"},
                                       {"STW_CONTROL_PLANE_URL", "HTTPS://Plane.Example:443/"},
                                       {"BACKUP_WORK_DIR", "/srv//work/../work/"}})));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Concurrency, 5);
  EXPECT_EQ(c->Organizations, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->PrivateToken, "tok");
  EXPECT_EQ(c->Discovery, "accounts");
  EXPECT_EQ(c->PruneAfter, 90min);
  EXPECT_EQ(c->MaxDeletions, 0);
  EXPECT_EQ(c->Format, "tarball");
  EXPECT_EQ(c->Transport, "ssh");
  EXPECT_EQ(c->ControlPlaneURL, "https://plane.example");
  EXPECT_EQ(c->WorkDir, "/srv/work");
  EXPECT_EQ(c->Accounts(),
            (std::vector<Account>{
                {"organization", "a"}, {"organization", "b"}, {"user", "me"}, {"private", ""}}));
  EXPECT_EQ(c->Accounts()[3].String(), "private repositories of the token owner");
  EXPECT_EQ(c->Accounts()[0].String(), "organization a");
  EXPECT_EQ(c->Tokens->Token(Background(), {"private", ""}).value(), "tok");
  EXPECT_EQ(c->Tokens->Token(Background(), {"user", "me"}).value(), "");
}

TEST(LoadFromTest, EachBadSettingHasItsMessage) {
  struct Case {
    Env extra;
    std::string problem;
  };
  const Case cases[] = {
      {{{"BACKUP_CONCURRENCY", "0"}},
       R"(BACKUP_CONCURRENCY="0" must be a whole number from 1 to 32)"},
      {{{"BACKUP_CONCURRENCY", "33"}},
       R"(BACKUP_CONCURRENCY="33" must be a whole number from 1 to 32)"},
      {{{"BACKUP_CONCURRENCY", "5x"}},
       R"(BACKUP_CONCURRENCY="5x" must be a whole number from 1 to 32)"},
      {{{"BACKUP_GIT_PUSH_BATCH", "1001"}},
       R"(BACKUP_GIT_PUSH_BATCH="1001" must be a whole number from 1 to 1000)"},
      {{{"BACKUP_MAX_DELETIONS", "-1"}},
       R"(BACKUP_MAX_DELETIONS="-1" must be a whole number from 0 to 1000000)"},
      {{{"BACKUP_ACCOUNT_ID", "9223372036854775808"}},
       R"(BACKUP_ACCOUNT_ID="9223372036854775808" must be a whole number from 1 to 9223372036854775807)"},
      {{{"BACKUP_PRUNE_AFTER", "0"}},
       R"(BACKUP_PRUNE_AFTER="0" must be a positive duration such as 144h)"},
      {{{"BACKUP_PRUNE_AFTER", "-1h"}},
       R"(BACKUP_PRUNE_AFTER="-1h" must be a positive duration such as 144h)"},
      {{{"BACKUP_MIN_INTERVAL", "weekly"}},
       R"(BACKUP_MIN_INTERVAL="weekly" must be a positive duration such as 144h)"},
      {{{"BACKUP_PRUNE_DELETED", "yes"}}, R"(BACKUP_PRUNE_DELETED="yes" must be true or false)"},
      {{{"BACKUP_WIKIS", "on"}}, R"(BACKUP_WIKIS="on" must be true or false)"},
      {{{"BACKUP_VERIFY_CONTENT", "tRUE"}},
       R"(BACKUP_VERIFY_CONTENT="tRUE" must be true or false)"},
      {{{"GITHUB_API_URL", "api.github.com"}},
       R"(GITHUB_API_URL "api.github.com" is not an http(s) URL)"},
      {{{"GITHUB_SERVER_URL", "ftp://github.com"}},
       R"(GITHUB_SERVER_URL "ftp://github.com" is not an http(s) URL)"},
      {{{"GITHUB_API_URL", "https://u:hunter2@h"}}, R"(<loaded>)"},
      {{{"GITHUB_API_URL", "https://u:hunter2@h:x"}},
       R"(GITHUB_API_URL "https://u:xxxxx@h:x" is not an http(s) URL)"},
      {{{"STW_CONTROL_PLANE_URL", "http://plane.example"}},
       "STW_CONTROL_PLANE_URL: the control plane address http://plane.example uses plain http, which is allowed only for localhost, 127.0.0.1 and [::1]; use https"},
      {{{"GITHUB_DISCOVERY", "app"}}, R"(GITHUB_DISCOVERY "app" is not auto or accounts)"},
      {{{"GITHUB_DISCOVERY", "ÀUTO"}}, R"(GITHUB_DISCOVERY "àuto" is not auto or accounts)"},
      {{{"BACKUP_SINK", "LOCAŁ"}}, R"(BACKUP_SINK "locał" is not git, local or s3)"},
      {{{"ORG_ACCOUNT", "octo/repo"}},
       R"(account "octo/repo" in ORG_ACCOUNT or PROJECT_ACCOUNT is not a GitHub login)"},
      {{{"PROJECT_ACCOUNT", "two words"}},
       R"(account "two words" in ORG_ACCOUNT or PROJECT_ACCOUNT is not a GitHub login)"},
      {{{"GIT_TRANSPORT", "Git"}},
       R"(GIT_TRANSPORT: unknown git transport "Git" (want auto, https or ssh))"},
      {{{"BACKUP_FORMAT", "Zip"}},
       R"(BACKUP_FORMAT: unknown archive format "Zip" (want "bundle" or "tarball"))"},
      {{{"BACKUP_SINK", "ftp"}}, R"(BACKUP_SINK "ftp" is not git, local or s3)"},
      {{{"BACKUP_SINK", "git"}, {"BACKUP_REPO_PATH", ""}},
       "BACKUP_SINK=git needs BACKUP_REPO_PATH"},
      {{{"BACKUP_SINK", "local"}}, "BACKUP_SINK=local needs BACKUP_LOCAL_DIR"},
      {{{"BACKUP_REPO_PATH", " "}},
       "no backup destination: set BACKUP_REPO_PATH (git sink) or BACKUP_SINK=local or BACKUP_SINK=s3"},
      {{{"RESEARCH_HMAC_KEY", std::string(31, 'k')}},
       "RESEARCH_HMAC_KEY must have at least 32 characters"},
      {{{"RESEARCH_HMAC_KEY", std::string(32, 'k')}}, "<loaded>"},
      {{{"BACKUP_SINK", "LOCAL"}, {"BACKUP_LOCAL_DIR", "/srv/b"}}, "<loaded>"},
      {{{"BACKUP_METRICS_FILE", "/var/lib/node-exporter/stowline.txt"}},
       R"(BACKUP_METRICS_FILE "/var/lib/node-exporter/stowline.txt" must end in .prom, the only files the node exporter's textfile collector reads)"},
      {{{"BACKUP_METRICS_FILE", "/var/lib/node-exporter/stowline.prom"}}, "<loaded>"},
      {{{"BACKUP_SINK", "local"}, {"BACKUP_LOCAL_DIR", "/b"}, {"BACKUP_KEEP_DAILY", "-1"}},
       R"(BACKUP_KEEP_DAILY="-1" must be a whole number from 0 to 100000)"},
      {{{"BACKUP_SINK", "local"},
        {"BACKUP_LOCAL_DIR", "/b"},
        {"BACKUP_KEEP_WEEKLY", "4"},
        {"BACKUP_KEEP_MONTHLY", "12"}},
       "<loaded>"},
      {{{"BACKUP_SINK", "git"}, {"BACKUP_KEEP_LAST", "3"}},
       "BACKUP_KEEP_LAST, _DAILY, _WEEKLY and _MONTHLY apply to the local and s3 sinks; the git destination keeps every generation in its history"},
      // The check-in address names its check: no message shows it.
      {{{"BACKUP_NOTIFY_URL", "http://monitor.example.com/ping/8d1f-secret"}},
       "BACKUP_NOTIFY_URL uses plain http, which is allowed only for localhost, 127.0.0.1 and [::1]; use https"},
      {{{"BACKUP_NOTIFY_URL", "https://monitor.example.com/ping/8d1f-secret?x=1"}},
       "BACKUP_NOTIFY_URL must not have a query or fragment"},
      {{{"BACKUP_NOTIFY_URL", "monitor.example.com/ping/8d1f-secret"}},
       "BACKUP_NOTIFY_URL is not an absolute http(s) URL"},
      {{{"BACKUP_NOTIFY_URL", "https://monitor.example.com/ping/8d1f-secret"}}, "<loaded>"},
      {{{"BACKUP_NOTIFY_URL", "http://127.0.0.1:8080/ping/8d1f-secret"}}, "<loaded>"},
      {{{"BACKUP_PULL_REFS", "true"}, {"BACKUP_FORMAT", "tarball"}},
       "BACKUP_PULL_REFS=true needs BACKUP_FORMAT=bundle: a tarball holds the default branch only"},
      {{{"BACKUP_PULL_REFS", "true"}}, "<loaded>"},
      {{{"BACKUP_PULL_REFS", "sometimes"}},
       R"(BACKUP_PULL_REFS="sometimes" must be true or false)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Problem(With(Base(), c.extra)), c.problem);
}

TEST(LoadFromTest, BadValueShowsItsMaskedAddress) {
  EXPECT_EQ(Problem(With(Base(), {{"GITHUB_API_URL", "gopher://u:hunter2@h/"}})),
            R"(GITHUB_API_URL "gopher://u:xxxxx@h/" is not an http(s) URL)");
}

TEST(LoadFromTest, DiscoveryModeDecidesWhetherAccountsAreNeeded) {
  const Env none = {{"BACKUP_SINK", "local"}, {"BACKUP_LOCAL_DIR", "/b"}};
  EXPECT_EQ(Problem(With(none, {{"GITHUB_DISCOVERY", "accounts"}})),
            "nothing to back up: set ORG_ACCOUNT, PROJECT_ACCOUNT or GITHUB_TOKEN_PRIVATE");
  EXPECT_EQ(Problem(none), "<loaded>");
  auto local = LoadFrom(From(With(none, {{"BACKUP_REPO_PATH", "/repo.git"}})));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->Sink, settings::SinkKind::kLocal);
}

TEST(LoadFromTest, ProblemsComeTogetherInStepOrder) {
  auto got = LoadFrom(From({{"BACKUP_SINK", "nope"},
                            {"BACKUP_FORMAT", "zip"},
                            {"BACKUP_CONCURRENCY", "0"},
                            {"GITHUB_API_URL", "x"},
                            {"BACKUP_PRUNE_DELETED", "maybe"},
                            {"GITHUB_DISCOVERY", "app"},
                            {"ORG_ACCOUNT", "a/b"},
                            {"RESEARCH_HMAC_KEY", "short"}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().Message(),
      "invalid worker configuration: BACKUP_CONCURRENCY=\"0\" must be a whole number from 1 to 32\n"
      "BACKUP_PRUNE_DELETED=\"maybe\" must be true or false\n"
      "GITHUB_API_URL \"x\" is not an http(s) URL\n"
      "GITHUB_DISCOVERY \"app\" is not auto or accounts\n"
      "account \"a/b\" in ORG_ACCOUNT or PROJECT_ACCOUNT is not a GitHub login\n"
      "BACKUP_FORMAT: unknown archive format \"zip\" (want \"bundle\" or \"tarball\")\n"
      "BACKUP_SINK \"nope\" is not git, local or s3\n"
      "RESEARCH_HMAC_KEY must have at least 32 characters");
}

TEST(LoadFromTest, S3Settings) {
  const Env s3 = {{"BACKUP_SINK", "S3"},
                  {"ORG_ACCOUNT", "octo"},
                  {"BACKUP_S3_BUCKET", "b"},
                  {"BACKUP_S3_ACCESS_KEY_ID", "id"},
                  {"BACKUP_S3_SECRET_ACCESS_KEY", "SECRET-VALUE"}};
  struct Case {
    Env extra;
    std::string endpoint;
    bool use_ssl;
    std::string problem;  // empty: loads
  };
  const Case cases[] = {
      {{{"BACKUP_S3_ENDPOINT", "https://s3.example.com:9000/"}}, "s3.example.com:9000", true, ""},
      {{{"BACKUP_S3_ENDPOINT", "HTTP://minio:9000"}}, "minio:9000", false, ""},
      {{{"BACKUP_S3_ENDPOINT", "minio:9000"}}, "minio:9000", true, ""},
      {{{"BACKUP_S3_ENDPOINT", "minio:9000"}, {"BACKUP_S3_USE_SSL", "false"}},
       "minio:9000",
       false,
       ""},
      {{{"BACKUP_S3_ENDPOINT", "https://s3"}, {"BACKUP_S3_USE_SSL", "false"}},
       "",
       false,
       "BACKUP_S3_ENDPOINT uses https but BACKUP_S3_USE_SSL is false"},
      {{{"BACKUP_S3_ENDPOINT", "http://s3"}, {"BACKUP_S3_USE_SSL", "true"}},
       "",
       false,
       "BACKUP_S3_ENDPOINT uses http but BACKUP_S3_USE_SSL is true"},
      {{{"BACKUP_S3_ENDPOINT", "ftp://s3"}},
       "",
       false,
       R"(BACKUP_S3_ENDPOINT "ftp://s3" has an unsupported scheme)"},
      {{{"BACKUP_S3_ENDPOINT", "https://"}}, "", false, "BACKUP_SINK=s3 needs BACKUP_S3_ENDPOINT"},
      {{{"BACKUP_S3_ENDPOINT", "s3"}, {"BACKUP_S3_USE_SSL", "maybe"}},
       "",
       false,
       R"(BACKUP_S3_USE_SSL="maybe" must be true or false)"},
  };
  for (const auto& c : cases) {
    auto got = LoadFrom(From(With(s3, c.extra)));
    if (c.problem.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->S3.Endpoint, c.endpoint);
      EXPECT_EQ(got->S3.UseSSL, c.use_ssl);
      EXPECT_EQ(got->S3.SecretAccessKey, "SECRET-VALUE");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "invalid worker configuration: " + c.problem);
    }
  }
  auto missing =
      LoadFrom(From({{"BACKUP_SINK", "s3"}, {"BACKUP_S3_SECRET_ACCESS_KEY", "SECRET-VALUE"}}));
  ASSERT_FALSE(missing.has_value());
  const std::string& message = missing.error().Message();
  for (const char* name : {"BACKUP_S3_ENDPOINT", "BACKUP_S3_BUCKET", "BACKUP_S3_ACCESS_KEY_ID"}) {
    EXPECT_THAT(message, HasSubstr(std::string("BACKUP_SINK=s3 needs ") + name));
  }
  EXPECT_THAT(message, Not(HasSubstr("BACKUP_S3_SECRET_ACCESS_KEY")));
  EXPECT_THAT(message, Not(HasSubstr("SECRET-VALUE")));

  // The S3 settings are not read at all for other sinks.
  EXPECT_EQ(Problem(With(Base(), {{"BACKUP_S3_USE_SSL", "maybe"}})), "<loaded>");
}

TEST(LoadFromTest, EncryptionRecipientsComeFromTheListOrTheFile) {
  const std::string a = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
  const std::string secret =
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  auto off = LoadFrom(From(Base()));
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->EncryptTo.empty());

  auto listed = LoadFrom(From(With(Base(), {{"BACKUP_ENCRYPT_RECIPIENTS", a + ", " + a},
                                            {"BACKUP_DECRYPT_IDENTITY", "/keys/id.txt"}})));
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->EncryptTo.size(), 1u);
  EXPECT_EQ(listed->EncryptTo[0].Text(), a);
  EXPECT_EQ(listed->DecryptIdentity, "/keys/id.txt");

  const auto file = std::filesystem::temp_directory_path() / "stw-config-recipients.txt";
  { std::ofstream(file) << "# backups\n" << a << "\n"; }
  auto from_file =
      LoadFrom(From(With(Base(), {{"BACKUP_ENCRYPT_RECIPIENTS_FILE", file.string()}})));
  std::filesystem::remove(file);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().Message();
  EXPECT_EQ(from_file->EncryptTo.size(), 1u);

  EXPECT_THAT(Problem(With(Base(), {{"BACKUP_ENCRYPT_RECIPIENTS", "age1nope"}})),
              HasSubstr("BACKUP_ENCRYPT_RECIPIENTS: \"age1nope\" is not an age public key"));
  const std::string pasted = Problem(With(Base(), {{"BACKUP_ENCRYPT_RECIPIENTS", secret}}));
  EXPECT_THAT(pasted, HasSubstr("private key"));
  EXPECT_THAT(pasted, Not(HasSubstr("GFPYYSJZ")));
  EXPECT_THAT(Problem(With(Base(), {{"BACKUP_ENCRYPT_RECIPIENTS", a},
                                    {"BACKUP_ENCRYPT_RECIPIENTS_FILE", "/x"}})),
              HasSubstr("not both"));
  EXPECT_THAT(Problem(With(Base(), {{"BACKUP_ENCRYPT_RECIPIENTS_FILE", "/no/such/file"}})),
              HasSubstr("BACKUP_ENCRYPT_RECIPIENTS_FILE: open /no/such/file"));
}

// Whoever can write the recipients file adds a recipient to every later
// backup: a file others can write is refused; one others can read is fine
// (it holds public keys).
TEST(LoadFromTest, ARecipientsFileOthersCanWriteIsRefused) {
  const std::string a = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
  const auto file = std::filesystem::temp_directory_path() / "stw-config-recipients-mode.txt";
  { std::ofstream(file) << a << "\n"; }
  const Env env = With(Base(), {{"BACKUP_ENCRYPT_RECIPIENTS_FILE", file.string()}});
  for (const auto mode : {0600, 0644, 0444}) {
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
    EXPECT_TRUE(LoadFrom(From(env)).has_value()) << std::oct << mode;
  }
  for (const auto mode : {0664, 0646, 0620}) {
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
    const std::string problem = Problem(env);
    EXPECT_THAT(problem, HasSubstr("BACKUP_ENCRYPT_RECIPIENTS_FILE: " + file.string() +
                                   " can be written by others than its owner"))
        << std::oct << mode;
    EXPECT_THAT(problem, HasSubstr("chmod go-w " + file.string()));
  }
  std::filesystem::remove(file);
}

TEST(LoadFromTest, DatabaseURLFallsBackToPostgresURL) {
  auto c = LoadFrom(From(With(Base(), {{"DATABASE_URL", " "}, {"POSTGRES_URL", "postgres://db"}})));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->DatabaseURL, "postgres://db");
  auto a = LoadAuthFrom(From({{"DATABASE_URL", " "}, {"POSTGRES_URL", "postgres://db"}}), "linux");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->DatabaseSet);
}

TEST(LoadAuthFromTest, DisplayDependsOnTheSystem) {
  struct Case {
    Env env;
    const char* os;
    bool display;
  };
  const Case cases[] = {
      {{}, "windows", true},
      {{{"SSH_TTY", "/dev/pts/1"}}, "windows", false},
      {{{"SSH_CONNECTION", "1.2.3.4 5 6.7.8.9 22"}}, "darwin", false},
      {{{"DISPLAY", ":0"}}, "darwin", true},
      {{}, "linux", false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, "linux", true},
      {{{"DISPLAY", ":0"}, {"SSH_TTY", "/dev/pts/1"}}, "linux", true},
      {{{"DISPLAY", "  "}}, "linux", false},
  };
  for (const auto& c : cases) {
    auto a = LoadAuthFrom(From(c.env), c.os);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Display, c.display) << c.os;
  }
}

TEST(LoadAuthFromTest, ReadsLoginSettings) {
  auto a = LoadAuthFrom(From({{"GITHUB_DISCOVERY", "Whatever"},
                              {"GITHUB_APP_CLIENT_ID", " Iv1.abc "},
                              {"GITHUB_TOKEN_PERSONAL", "x"},
                              {"STW_CONTROL_PLANE_URL", "http://LOCALHOST:8080/"}}),
                        "linux");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Discovery, "whatever");
  EXPECT_EQ(a->ClientID, "Iv1.abc");
  EXPECT_TRUE(a->PersonalTokenSet);
  EXPECT_FALSE(a->PrivateTokenSet);
  EXPECT_EQ(a->OpenRouterURL, "https://openrouter.ai");
  EXPECT_EQ(a->ServerURL, "https://github.com");
  EXPECT_EQ(a->ControlPlaneURL, "http://localhost:8080");

  auto bad = LoadAuthFrom(From({{"OPENROUTER_URL", "ws://openrouter.example"},
                                {"GITHUB_API_URL", "nope"},
                                {"STW_CONTROL_PLANE_URL", "plane"}}),
                          "linux");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Message(),
      "invalid worker configuration: STW_CONTROL_PLANE_URL: the control plane address is not an absolute http(s) URL\n"
      "GITHUB_API_URL \"nope\" is not an http(s) URL\n"
      "OPENROUTER_URL \"ws://openrouter.example\" is not an http(s) URL");
}

TEST(DirTest, FollowsTheXdgRule) {
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(Dir().value(), "/cfg/stowline");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(Dir().value(), "/home/op/.config/stowline");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_TRUE(Dir().error().Message().starts_with("find the configuration directory: "));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(Dir().error().Message(),
            "find the configuration directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace
}  // namespace stw::config
