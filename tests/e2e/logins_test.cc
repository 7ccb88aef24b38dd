// login, logout and auth by hand, as an operator runs them: GitHub's device
// flow on the fake GitHub, the GitHub CLI's token through the real gh, an
// OpenRouter key through headless Chromium, the keychain on a private
// session bus beside the credentials file, and no secret printed anywhere
// but by 'auth token openrouter'.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e/binary_runner.h"
#include "tests/e2e/chromium_opener.h"
#include "tests/support/keyring_session.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakeopenrouter/fakeopenrouter.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using stw::testing::ReadFile;

constexpr const char* kClient = "Iv1.backup";

class LoginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.AddOAuthApp({.client_id = kClient});
    hub_.AddInstallation({77, "octo", "Organization", {}});
    hub_.Start();
    openrouter_.Start();
    dir_.Write("worker.env", "");
    // The desktop's URL opener is headless Chromium.
    dir_.Script("bin/xdg-open", ChromiumOpener(dir_.path()));
  }

  Outcome Worker(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"ENV_FILE=" + (dir_ / "worker.env").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "PATH=" + (dir_ / "bin").string() + ":" + getenv("PATH"),
                                    "GH_CONFIG_DIR=" + (dir_ / "gh").string(),
                                    "GITHUB_SERVER_URL=" + hub_.URL(),
                                    "GITHUB_API_URL=" + hub_.URL(),
                                    "OPENROUTER_URL=" + openrouter_.URL(),
                                    "GITHUB_APP_CLIENT_ID=",
                                    "GITHUB_TOKEN_PERSONAL=",
                                    "GITHUB_TOKEN_PRIVATE=",
                                    "STW_CONTROL_PLANE_URL=",
                                    "SSL_CERT_FILE=",
                                    "SSL_CERT_DIR=",
                                    "DISPLAY=",
                                    "WAYLAND_DISPLAY=",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunWorker(args, env);
  }

  std::string Credentials() const { return ReadFile(dir_ / "config/stowline/credentials.json"); }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
  fakeopenrouter::FakeOpenRouter openrouter_;
};

TEST_F(LoginsTest, AnOperatorLogsInChecksAndLogsOutOfEverything) {
  stw::testing::KeyringSession keyring;

  // GitHub through the backup App's device flow, approved on GitHub.
  hub_.ScriptDeviceLogin({.pending = 1, .interval = 1, .expires_in = 90});
  const Outcome github = Worker({"login", "github", "--store", "file", "--no-browser"},
                                {"GITHUB_APP_CLIENT_ID=" + std::string(kClient)});
  ASSERT_EQ(github.status, 0) << github.err;
  EXPECT_THAT(github.err,
              HasSubstr("[INFO] Logging in with the GitHub App client id Iv1.backup (from "
                        "GITHUB_APP_CLIENT_ID).\n"))
      << github.err;
  EXPECT_TRUE(RE2::PartialMatch(
      github.err, R"(\[INFO\] Open \S+ and enter the code \S+ \(it expires in 1 minutes\)\.\n)"))
      << github.err;
  EXPECT_THAT(github.err,
              HasSubstr("[SUCCESS] Logged in to GitHub as octo (github:source, GitHub App user "
                        "token).\n"));
  EXPECT_THAT(github.err, HasSubstr("[INFO] The token is refreshed automatically until "));
  EXPECT_THAT(github.err,
              HasSubstr("[INFO] Backups cover the repositories the app may read on: octo.\n"))
      << github.err;

  // The GitHub CLI's token, with the real gh, as the destination login.
  hub_.AddToken("gho_fromthecli", "octo-pusher");
  dir_.Write("gh/hosts.yml", "127.0.0.1:" + hub_.URL().substr(hub_.URL().rfind(':') + 1) +
                                 ":\n    oauth_token: gho_fromthecli\n    user: octo-pusher\n"
                                 "    git_protocol: https\n");
  const Outcome cli =
      Worker({"login", "github", "--profile", "destination", "--from-gh"}, keyring.Env());
  ASSERT_EQ(cli.status, 0) << cli.err;
  EXPECT_THAT(cli.err,
              HasSubstr("[SUCCESS] Logged in to GitHub as octo-pusher (github:destination, "
                        "GitHub CLI token).\n[INFO] Stored in the OS keychain (service stowline, "
                        "account github:destination), indexed in "))
      << cli.err;

  // OpenRouter through a real browser: Chromium follows the authorization
  // page back to the worker's callback.
  const Outcome openrouter = Worker({"login", "openrouter"}, {"DISPLAY=:99"});
  ASSERT_EQ(openrouter.status, 0) << openrouter.err;
  ASSERT_EQ(openrouter_.IssuedKeys().size(), 1u);
  const std::string key = openrouter_.IssuedKeys()[0];
  EXPECT_THAT(openrouter.err, HasSubstr("[SUCCESS] Logged in to OpenRouter.\n"));
  EXPECT_THAT(openrouter.err,
              HasSubstr("[INFO] 'stowline-worker auth token openrouter' prints the key, "
                        "for example for OPENROUTER_API_KEY.\n"));

  // Two links, to be removed by logout all.
  nlohmann::json stored = nlohmann::json::parse(Credentials());
  stored["credentials"]["agent:https://one.example"] = {{"kind", "agent"},
                                                        {"access_token", "stwagnt_1"},
                                                        {"login", "octo"},
                                                        {"note", "agent 1 (a) of account 1"},
                                                        {"store", "file"}};
  stored["credentials"]["agent:https://two.example"] = {
      {"kind", "agent"}, {"access_token", "stwagnt_2"}, {"store", "file"}};
  dir_.Write("config/stowline/credentials.json", stored.dump(2));
  dir_.Write(
      "config/stowline/github-app.json",
      R"({"id": 9, "slug": "stowline-e2e", "name": "stowline-e2e", "owner": {"login": "octo"}, "client_id": "Iv1.backup", "client_secret": "s3cret", "html_url": ")" +
          hub_.URL() + R"(/apps/stowline-e2e"})");

  // auth status: every login, where it lives and when it expires; no secret.
  const Outcome status = Worker({"auth", "status"}, keyring.Env());
  ASSERT_EQ(status.status, 0) << status.err;
  const std::string path = (dir_ / "config/stowline/credentials.json").string();
  EXPECT_TRUE(status.out.starts_with(
      "Stored logins (" + path + "):\n" +
      "  LOGIN                      ACCOUNT      KIND        STORE     EXPIRES\n"))
      << status.out;
  EXPECT_TRUE(RE2::PartialMatch(
      status.out, R"(\n  github:destination         octo-pusher  gh-cli      keychain  never\n)"))
      << status.out;
  EXPECT_TRUE(RE2::PartialMatch(
      status.out,
      R"(\n  github:source              octo         github-app  file      renewed automatically until \d{4}-\d\d-\d\d\n)"))
      << status.out;
  EXPECT_TRUE(RE2::PartialMatch(
      status.out, R"(\n  openrouter:default         -            openrouter  file      never\n)"))
      << status.out;
  EXPECT_THAT(status.out,
              HasSubstr("GitHub tokens in the environment: GITHUB_TOKEN_PERSONAL not set, "
                        "GITHUB_TOKEN_PRIVATE not set (not used while github:source is "
                        "stored).\nGitHub App: stowline-e2e (" +
                        hub_.URL() + "/apps/stowline-e2e), client id Iv1.backup, in " +
                        (dir_ / "config/stowline/github-app.json").string() +
                        ".\nRepository discovery: the installations of the GitHub App "
                        "(GITHUB_DISCOVERY=auto).\nRuns: not linked to a control plane"))
      << status.out;
  for (const std::string& output : {status.out, status.err, github.err, cli.err, openrouter.err}) {
    EXPECT_THAT(output, Not(HasSubstr("gho_fromthecli"))) << output;
    EXPECT_THAT(output, Not(HasSubstr(key))) << output;
    EXPECT_THAT(output, Not(HasSubstr("ghu_"))) << output;
  }
  const Outcome linked_status =
      Worker({"auth", "status"}, {"STW_CONTROL_PLANE_URL=https://one.example"});
  EXPECT_THAT(linked_status.out,
              HasSubstr("Runs: linked to https://one.example as octo (agent 1 (a) of "
                        "account 1, file).\n"))
      << linked_status.out;

  // The key, and only the key, on standard output when asked for.
  const Outcome token = Worker({"auth", "token", "openrouter"});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, key + "\n");
  EXPECT_THAT(token.err, Not(HasSubstr(key)));

  // logout all: three fixed keys, both links and the registration.
  const Outcome logout = Worker({"logout", "all"}, keyring.Env());
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_THAT(logout.err,
              HasSubstr("[SUCCESS] Removed the login github:source.\n[SUCCESS] Removed the "
                        "login github:destination.\n[SUCCESS] Removed the login "
                        "openrouter:default.\n[SUCCESS] Removed the login "
                        "agent:https://one.example.\n[SUCCESS] Removed the login "
                        "agent:https://two.example.\n[INFO] A removed GitHub token stays "
                        "valid until it expires or is revoked: GitHub Apps at " +
                        hub_.URL() + "/settings/apps/authorizations"))
      << logout.err;
  EXPECT_THAT(logout.err, HasSubstr("[SUCCESS] Removed the GitHub App registration " +
                                    (dir_ / "config/stowline/github-app.json").string() +
                                    ".\n[INFO] The app stowline-e2e still exists on GitHub"))
      << logout.err;
  EXPECT_FALSE(fs::exists(dir_ / "config/stowline/github-app.json"));
  EXPECT_EQ(
      keyring.SecretTool({"lookup", "service", "stowline", "account", "github:destination"}).out,
      "");
  const Outcome empty = Worker({"auth", "status"});
  EXPECT_THAT(empty.out, HasSubstr("):\n  none\n")) << empty.out;
  EXPECT_EQ(Worker({"auth", "status", "--check"}).status, 1);
  EXPECT_EQ(Worker({"auth", "status", "--check"}, {"GITHUB_TOKEN_PRIVATE=ghp_x"}).status, 0);
  const Outcome nothing = Worker({"logout", "openrouter"});
  EXPECT_EQ(nothing.err, "[INFO] No login openrouter:default was stored.\n");
}

TEST_F(LoginsTest, MisuseAndMissingPieces) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  for (const Case& c : {
           Case{{"login"}, 2, "usage: login needs one of: github, openrouter\n"},
           Case{{"login", "nope"}, 2, "usage: login nope: want one of: github, openrouter\n"},
           Case{{"login", "github", "--profile", "backup"},
                2,
                "usage: --profile must be source or destination\n"},
           Case{{"login", "github", "--store", "vault"},
                2,
                "usage: --store: unknown store \"vault\" (want auto, keychain or file)\n"},
           Case{{"login", "openrouter", "--store", "vault"}, 2, "usage: --store: unknown store"},
           Case{{"logout", "github", "--profile", "x"},
                2,
                "usage: --profile must be source or destination\n"},
           Case{{"auth", "token", "openrouter", "extra"},
                2,
                "usage: auth token supports only: openrouter\n"},
           Case{{"auth", "token", "github"}, 2, "usage: auth token supports only: openrouter\n"},
           Case{{"auth", "token", "openrouter"},
                1,
                "[ERROR] no OpenRouter login is stored: run 'stowline-worker login openrouter'\n"},
           Case{{"login", "github"},
                1,
                "[ERROR] no GitHub App client id: run 'stowline-worker github-app create' (make "
                "github-app) first, set GITHUB_APP_CLIENT_ID, pass --client-id, or import the "
                "GitHub CLI's token with --from-gh\n"},
           // No keychain on this bus: nothing is asked for that could not be kept.
           Case{{"login", "openrouter", "--store", "keychain"},
                1,
                "[ERROR] credentials: the OS keychain cannot store a login now: "},
           Case{{"login", "github", "--store", "keychain", "--client-id", kClient},
                1,
                "[ERROR] credentials: the OS keychain cannot store a login now: "},
       }) {
    const Outcome o = Worker(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(o.err.starts_with(c.message)) << o.err;
  }
  // A damaged credentials file stops a login before its flow starts too.
  dir_.Write("config/stowline/credentials.json", "{damaged");
  const Outcome damaged = Worker({"login", "openrouter", "--store", "file"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_THAT(damaged.err, HasSubstr("is not valid JSON")) << damaged.err;
  EXPECT_EQ(hub_.TokensIssued(), 0);  // nothing reached GitHub
  EXPECT_TRUE(openrouter_.IssuedKeys().empty());
}

TEST_F(LoginsTest, ADestinationAppLoginIsWarnedAboutAndNotListed) {
  hub_.ScriptDeviceLogin({.interval = 1});
  const Outcome o = Worker(
      {"login", "github", "--profile", "destination", "--client-id", kClient, "--store", "file"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[WARN] A GitHub App token can only push where the app may write"))
      << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("Backups cover")));
  EXPECT_THAT(o.err, HasSubstr("(from --client-id)"));
}

}  // namespace
}  // namespace stw::e2e
