#include "services/stowline-worker/commands/github_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "services/stowline-worker/credentials/store.h"
#include "services/stowline-worker/githubapp/app.h"
#include "tests/support/temp_dir.h"

namespace stw::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using stw::testing::TempDir;

// A configuration directory with the given stored logins (in the file), and
// a configuration with environment tokens.
struct Logins {
  TempDir dir;
  std::ostringstream log_out;
  logging::Logger log{logging::Level::kInfo, &log_out};
  config::Config configuration;

  Logins() {
    setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1);
    configuration.APIURL = "https://api.github.example";
    configuration.Discovery = "auto";
    configuration.Tokens = std::make_shared<config::EnvTokens>("", "");
  }
  void Store(std::string_view key, std::string_view kind, std::string token = "ghu_stored") {
    credentials::Store store((dir / "stowline").string(), nullptr, 1s);
    credentials::Credential login;
    login.Kind = std::string(kind);
    login.AccessToken = std::move(token);
    login.Login = "octo";
    ASSERT_TRUE(store.Save(Background(), key, login, credentials::Mode::kFile).has_value());
  }
  std::string Log() const { return log_out.str(); }
};

TEST(GitHubAccessTest, WithoutStoredLoginsTheEnvironmentServes) {
  Logins s;
  s.configuration.Organizations = {"acme"};
  s.configuration.Tokens = std::make_shared<config::EnvTokens>("env-personal", "");
  auto access = GitHubAccess::New(s.configuration, s.log);
  ASSERT_TRUE(access.has_value()) << access.error().Message();
  EXPECT_FALSE(access->installations);
  EXPECT_THAT(s.Log(), Not(HasSubstr("Using the stored GitHub login")));
  EXPECT_EQ(*s.configuration.Tokens->Token(Background(), {"organization", "acme"}), "env-personal");
  EXPECT_EQ(access->Accounts(s.configuration).size(), 1u);

  Logins empty;
  EXPECT_EQ(
      GitHubAccess::New(empty.configuration, empty.log).error().Message(),
      "nothing to back up: log in with `stowline-worker login github` (GitHub App) or set ORG_ACCOUNT, PROJECT_ACCOUNT or GITHUB_TOKEN_PRIVATE");
}

TEST(GitHubAccessTest, AStoredAppLoginListsTheInstallations) {
  Logins s;
  s.Store("github:source", credentials::kKindGitHubApp);
  s.configuration.Organizations = {"acme"};
  s.configuration.PersonalToken = "env-personal";
  auto access = GitHubAccess::New(s.configuration, s.log);
  ASSERT_TRUE(access.has_value()) << access.error().Message();
  EXPECT_TRUE(access->installations);
  EXPECT_THAT(
      s.Log(),
      HasSubstr(
          R"("msg":"Using the stored GitHub login","login":"octo","kind":"github-app","store":"file","discovery":"installations","environment_tokens":"not used")"))
      << s.Log();
  EXPECT_THAT(s.Log(), HasSubstr("ORG_ACCOUNT and PROJECT_ACCOUNT are not listed"));
  const auto lister = access->Lister(s.configuration, s.log);
  EXPECT_TRUE(lister.Sources.empty());
  ASSERT_TRUE(lister.Installations);
  EXPECT_EQ(*lister.Installations(Background()), "ghu_stored");
  // The stored login serves every account now.
  EXPECT_EQ(*s.configuration.Tokens->Token(Background(), {"organization", "acme"}), "ghu_stored");
}

TEST(GitHubAccessTest, OtherStoredLoginsListTheAccountsAndTheirOwnPrivateRepositories) {
  struct Case {
    std::string_view kind;
    std::string discovery;
  };
  for (const Case& c :
       {Case{credentials::kKindGitHubApp, "accounts"}, Case{credentials::kKindGhCLI, "auto"}}) {
    Logins s;
    s.Store("github:source", c.kind, "gho_stored");
    s.configuration.Discovery = c.discovery;
    s.configuration.Organizations = {"acme"};
    auto access = GitHubAccess::New(s.configuration, s.log);
    ASSERT_TRUE(access.has_value()) << access.error().Message();
    EXPECT_FALSE(access->installations);
    EXPECT_THAT(s.Log(), Not(HasSubstr("environment_tokens")));
    const auto accounts = access->Accounts(s.configuration);
    ASSERT_EQ(accounts.size(), 2u) << c.kind;
    EXPECT_EQ(accounts[1].Kind, config::kPrivate);
    EXPECT_EQ(access->Lister(s.configuration, s.log).Sources.size(), 2u);
    EXPECT_EQ(access->LookupTokens(Background(), s.configuration),
              (std::vector<std::string>{"gho_stored", "gho_stored"}));
  }
}

// With a GitHub App login, a setting that needs an account permission the
// App was not granted is named at start, with the permission.
TEST(GitHubAccessTest, AnAppLoginNamesThePermissionsItsSettingsLack) {
  const std::map<std::string, std::string> before = {
      {"contents", "read"}, {"issues", "read"}, {"metadata", "read"}, {"pull_requests", "read"}};
  std::map<std::string, std::string> now = before;
  now["starring"] = "read";
  struct Case {
    std::string name;
    std::map<std::string, std::string> granted;
    bool starred, gists;
    std::vector<std::string> named;  // the settings warned about
  };
  const Case cases[] = {
      {"registered before stars were asked for", before, true, false, {"BACKUP_STARRED"}},
      {"registered now", now, true, false, {}},
      {"gists, which no App asks for", now, false, true, {"BACKUP_GISTS"}},
      {"settings off", before, false, false, {}},
  };
  for (const auto& c : cases) {
    Logins s;
    s.Store("github:source", credentials::kKindGitHubApp);
    githubapp::App app;
    app.Slug = "stowline-backup";
    app.Owner = {"octo", "User"};
    app.Permissions = c.granted;
    ASSERT_TRUE(app.Save((s.dir / "stowline").string()).has_value());
    s.configuration.ServerURL = "https://github.example";
    s.configuration.Starred = c.starred;
    s.configuration.Gists = c.gists;
    ASSERT_TRUE(GitHubAccess::New(s.configuration, s.log).has_value()) << c.name;
    for (const std::string setting : {"BACKUP_STARRED", "BACKUP_GISTS"}) {
      const bool named = std::find(c.named.begin(), c.named.end(), setting) != c.named.end();
      EXPECT_EQ(s.Log().find(R"("level":"WARN","msg":")" + setting + " needs the GitHub App's") !=
                    std::string::npos,
                named)
          << c.name << ": " << s.Log();
    }
    if (c.starred && !c.granted.contains("starring")) {
      EXPECT_THAT(
          s.Log(),
          HasSubstr(
              R"(BACKUP_STARRED needs the GitHub App's account permission \"starring\" (read), which the App was not granted; add it in the App's settings and accept it","setting":"BACKUP_STARRED","permission":"starring","access":"read","without":"GitHub refuses the listing of starred repositories","app_settings":"https://github.example/settings/apps/stowline-backup"})"));
    }
  }
}

TEST(GitHubAccessTest, TheDestinationLoginGoesOnlyToAnHttpsDestination) {
  struct Case {
    std::string repo_path;
    bool read_only;
    std::string outcome;  // "header", "unchanged" or an error
  };
  const Case cases[] = {
      {"https://github.example/acme/backups.git", false, "header"},
      {"http://127.0.0.1:8080/acme/backups.git", false, "header"},
      {"https://github.example/acme/backups.git", true, "unchanged"},
      {"git@github.example:acme/backups.git", false, "unchanged"},
      {"http://user:pw@git.example/acme/backups.git", false,
       "BACKUP_REPO_PATH http://user:xxxxx@git.example/acme/backups.git uses plain http; the destination login is only sent over https"},
  };
  for (const auto& c : cases) {
    Logins s;
    s.Store("github:destination", credentials::kKindGitHubApp, "ghu_dest");
    s.configuration.Organizations = {"acme"};
    s.configuration.Sink = settings::SinkKind::kGit;
    s.configuration.RepoPath = c.repo_path;
    auto access = GitHubAccess::New(s.configuration, s.log);
    ASSERT_TRUE(access.has_value()) << access.error().Message();
    gitexec::Runner given;
    given.Secrets = {"other"};
    auto runner = access->SinkRunner(Background(), s.configuration, c.read_only, s.log, given);
    if (c.outcome == "header") {
      ASSERT_TRUE(runner.has_value()) << runner.error().Message();
      ASSERT_EQ(runner->Config.size(), 1u);
      EXPECT_EQ(runner->Config[0].Key, "http." + c.repo_path + ".extraHeader");
      EXPECT_EQ(runner->Secrets, (std::vector<std::string>{"other", "ghu_dest"}));
      EXPECT_TRUE(given.Config.empty());
    } else if (c.outcome == "unchanged") {
      ASSERT_TRUE(runner.has_value());
      EXPECT_TRUE(runner->Config.empty()) << c.repo_path;
      EXPECT_EQ(s.Log().find("only confirms") != std::string::npos,
                c.repo_path.starts_with("git@"));
    } else {
      ASSERT_FALSE(runner.has_value());
      EXPECT_EQ(runner.error().Message(), c.outcome);
    }
    EXPECT_EQ(access->LookupTokens(Background(), s.configuration).front(), "ghu_dest");
  }
}

}  // namespace
}  // namespace stw::commands
