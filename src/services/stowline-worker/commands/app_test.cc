#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "platform/flags/flags.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/dispatch.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/github_access.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/commands/version.h"

namespace stw::commands {
namespace {

using ::testing::HasSubstr;

const char kUsage[] =
    "Usage: stowline-worker [command] [flags]\n"
    "\n"
    "Commands:\n"
    "  run         Back up every repository (the default when no command is given).\n"
    "  verify      Check every stored archive: read it back, compare its SHA-256 with the state and restore it in a temporary directory.\n"
    "  restore     Restore archived repositories from the sink into a directory: 'restore --to DIR [owner/name ...]'.\n"
    "  login       Log in and store the login: 'login github' (GitHub App device flow, or --from-gh) or 'login openrouter'.\n"
    "  logout      Remove a stored login: 'logout github [--profile P]', 'logout openrouter' or 'logout all'.\n"
    "  auth        'auth status' lists the stored logins and the link, never their secrets; 'auth token openrouter' prints the OpenRouter key.\n"
    "  link        Link this machine to your account on a control plane (the backup API): 'link [--control-plane URL] [--name NAME]'.\n"
    "  unlink      Remove the stored link to a control plane: 'unlink [--control-plane URL]'.\n"
    "  github-app  'github-app create [--org ORG]' registers the backup GitHub App from its manifest.\n"
    "  version     Print the version.\n"
    "  help        Show this help.\n"
    "\n"
    "Every command explains its own flags with --help, for example 'stowline-worker login github --help'.\n"
    "\n"
    "Flags of run:\n"
    "  -dry-run\n"
    "    \tlist the repositories and print what would be backed up, skipped, withheld and pruned, with estimated sizes; clone, write and record nothing\n"
    "  -force\n"
    "    \tarchive every repository in scope again, ignoring change detection\n"
    "  -limit N\n"
    "    \tback up at most N repositories that need it; the rest wait for the next run (0: no limit)\n"
    "  -only owner/repo\n"
    "    \tback up only this owner/repo (repeatable); other repositories are neither backed up nor marked missing, and nothing is pruned\n"
    "  -pending-only\n"
    "    \tfor frequent timers: exit at once when no backup request is pending, otherwise back up only the requested repositories (not with --only, --limit or --dry-run)\n"
    "  -scheduled\n"
    "    \tfor an hourly timer: back up every repository when the account's schedule slot is due (the first slot at least 3 days after the last completed full run, which --only, --limit and --pending-only runs are not; with a control plane that assigns no slot, once that run is BACKUP_MIN_INTERVAL old), otherwise only the requested repositories when a backup request is pending, otherwise nothing\n"
    "\n"
    "Configuration comes from the environment and the repository root's .env; see src/services/stowline-worker/README.md.\n";

struct Outcome {
  int status;
  std::string out, err;
};

// The dispatcher warns about certificate overrides; keep the machine's own
// settings out of the expected output.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
};

Outcome Dispatch(Args args) {
  std::istringstream in;
  std::ostringstream out, err;
  const int status = Run(Background(), std::move(args), Streams{in, out, err});
  return {status, out.str(), err.str()};
}

TEST_F(DispatchTest, HelpPrintsUsageOnStandardOutput) {
  for (const Args& args : {Args{"help"}, Args{"--help"}, Args{"-h"}, Args{"-help"}}) {
    const Outcome o = Dispatch(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kUsage);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(DispatchTest, UnknownCommandPrintsUsageOnStandardError) {
  for (const std::string word : {"nope", "", "Version"}) {
    const Outcome o = Dispatch({word, "--x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "unknown command \"" + word + "\"\n\n" + kUsage);
  }
}

TEST_F(DispatchTest, VersionCommand) {
  Outcome o = Dispatch({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, VersionString() + "\n");

  o = Dispatch({"version", "extra"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "usage: unexpected argument \"extra\"\nRun 'stowline-worker --help' for usage.\n");

  o = Dispatch({"version", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Usage: stowline-worker version \n"
            "\n"
            "Print the program's version, the toolchain it was built with and the platform.\n");
  EXPECT_EQ(o.err, "");

  o = Dispatch({"version", "-x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "flag provided but not defined: -x\n"
            "usage: flag provided but not defined: -x\n"
            "Run 'stowline-worker --help' for usage.\n");
  EXPECT_TRUE(o.out.starts_with("Usage: stowline-worker version \n"));
}

TEST_F(DispatchTest, RunFlagErrorsAreUsageErrors) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"--only", "justname"},
       "invalid value \"justname\" for flag -only: want owner/repo, got \"justname\""},
      {{"run", "--limit=x"}, "invalid value \"x\" for flag -limit: parse error"},
      {{"--dry-run", "--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    const Outcome o = Dispatch(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, kUsage);
    EXPECT_EQ(o.err,
              c.message + "\nusage: " + c.message + "\nRun 'stowline-worker --help' for usage.\n");
  }
  const Outcome leftover = Dispatch({"run", "--force", "extra"});
  EXPECT_EQ(leftover.status, 2);
  EXPECT_EQ(leftover.err,
            "usage: unexpected argument \"extra\"\nRun 'stowline-worker --help' for usage.\n");
}

TEST_F(DispatchTest, FailuresMapToStatusesAndOutput) {
  std::istringstream in;
  std::ostringstream out, err;
  const Streams streams{in, out, err};
  const Command human{"verify", "", nullptr, Failures::kPlainLine};
  const Command logged{"run", "", nullptr, Failures::kLogged};

  EXPECT_EQ(ExitCodeFor(Ok(), human, streams), 0);
  EXPECT_EQ(ExitCodeFor(Fail(Errorf("x: {}", flags::ErrHelp)), human, streams), 0);
  EXPECT_EQ(ExitCodeFor(Fail(Errorf("wrapped: {}", cli::ExitStatusError(1))), human, streams), 1);
  EXPECT_EQ(ExitCodeFor(Fail(cli::ExitStatusError(3)), logged, streams), 3);
  EXPECT_EQ(out.str() + err.str(), "");

  EXPECT_EQ(ExitCodeFor(Fail(Errorf("verify: broken")), human, streams), 1);
  EXPECT_EQ(err.str(), "[ERROR] verify: broken\n");

  err.str("");
  logging::Setup(cli::kProgramName, "", &err);
  EXPECT_EQ(ExitCodeFor(Fail(Errorf("boom \"quoted\"")), logged, streams), 1);
  EXPECT_TRUE(std::regex_search(
      err.str(), std::regex(R"(^\{"time":"[^"]+","level":"ERROR","msg":"Backup worker failed",)"
                            R"("service":"stowline-worker","command":"run",)"
                            R"("error":"boom \\"quoted\\""\}\n$)")))
      << err.str();
}

TEST(SubcommandTest, ChoosesOneOfTheWords) {
  std::istringstream in;
  std::ostringstream out, err;
  const Streams streams{in, out, err};
  const std::vector<std::string> choices{"github", "openrouter"};

  auto chosen = Subcommand(streams, "login", "Log in.", {"github", "--from-gh"}, choices);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->word, "github");
  EXPECT_EQ(chosen->rest, Args{"--from-gh"});

  auto none = Subcommand(streams, "login", "Log in.", {}, choices);
  EXPECT_TRUE(Is(none.error(), cli::ErrUsage));
  EXPECT_EQ(none.error().Message(), "usage: login needs one of: github, openrouter");

  auto wrong = Subcommand(streams, "login", "Log in.", {"nope"}, choices);
  EXPECT_TRUE(Is(wrong.error(), cli::ErrUsage));
  EXPECT_EQ(wrong.error().Message(), "usage: login nope: want one of: github, openrouter");

  for (const char* help : {"-h", "--help", "help"}) {
    out.str("");
    auto asked = Subcommand(streams, "login", "Log in.", {help}, choices);
    EXPECT_TRUE(Is(asked.error(), flags::ErrHelp));
    EXPECT_EQ(out.str(), "Usage: stowline-worker login\n\nLog in.\n");
  }
}

TEST(NewFlagSetTest, UsageListsFlagsOnlyWhenThereAreSome) {
  std::istringstream in;
  std::ostringstream out, err;
  const Streams streams{in, out, err};
  auto set = NewFlagSet(streams, "auth status", "[--check]", "Show the stored logins.");
  bool check = false;
  set->Bool("check", &check, false, "exit 1 when a login is missing");
  EXPECT_TRUE(Is(ErrorOf(Parse(*set, {"-h"})), flags::ErrHelp));
  EXPECT_EQ(out.str(),
            "Usage: stowline-worker auth status [--check]\n"
            "\n"
            "Show the stored logins.\n"
            "\n"
            "Flags:\n"
            "  -check\n"
            "    \texit 1 when a login is missing\n");
  EXPECT_EQ(err.str(), "");
}

TEST(StringListTest, AcceptsOnlyOwnerSlashRepo) {
  StringList list;
  EXPECT_TRUE(list.Set("Owner/Repo").has_value());
  EXPECT_TRUE(list.Set(" a/b ").has_value());
  EXPECT_TRUE(list.Set("Owner/Repo").has_value());
  EXPECT_EQ(list.Set("plain").error().Message(), "want owner/repo, got \"plain\"");
  EXPECT_EQ(list.String(), "Owner/Repo, a/b ,Owner/Repo");
}

TEST(VersionTest, ShortVersionPrefersTheStampedText) {
  EXPECT_EQ(ShortVersion({"git-abc1234", "0123456789abcdef", true}), "git-abc1234");
  EXPECT_EQ(ShortVersion({"", "0123456789abcdef", false}), "devel-0123456789ab");
  EXPECT_EQ(ShortVersion({"", "0123456789abcdef", true}), "devel-0123456789ab-dirty");
  EXPECT_EQ(ShortVersion({"", "abc", false}), "devel-abc");
  EXPECT_EQ(ShortVersion({"", "", true}), "devel");
  EXPECT_TRUE(std::regex_match(
      VersionString({"v1", "", false}),
      std::regex(R"(stowline-worker v1 \((gcc|clang) \d+\.\d+\.\d+, linux/\w+\))")))
      << VersionString({"v1", "", false});
}

TEST(StartupTest, DropCertVarsRemovesBothAndWarnsOnlyAboutSetOnes) {
  std::ostringstream log;
  logging::Setup(cli::kProgramName, "", &log);
  setenv("SSL_CERT_FILE", "/tmp/ca.pem", 1);
  setenv("SSL_CERT_DIR", "", 1);
  DropCertVars();
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
  EXPECT_THAT(
      log.str(),
      HasSubstr(
          R"("level":"WARN","msg":"This worker trusts only the operating system's certificate store and ignores these variables; add a private CA to that store instead","service":"stowline-worker","ignored":["SSL_CERT_FILE"]})"))
      << log.str();

  log.str("");
  DropCertVars();
  EXPECT_EQ(log.str(), "");
}

TEST(GitHubAccessTest, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"})
    EXPECT_TRUE(IsLoopback(host)) << host;
  for (const char* host :
       {"LOCALHOST", "localhost.example.com", "10.0.0.1", "::2", "github.com", ""}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
}

TEST(GitHubAccessTest, OneListingSourcePerAccount) {
  config::Config configuration;
  configuration.Organizations = {"my org"};
  configuration.Users = {"me"};
  configuration.PrivateToken = "tok";
  configuration.Tokens = std::make_shared<config::EnvTokens>("personal", "tok");
  const auto sources = Sources(configuration, configuration.Accounts());
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].Name, "organization my org");
  EXPECT_EQ(sources[0].Path, "/orgs/my%20org/repos");
  EXPECT_EQ(sources[0].Query.at("type"), std::vector<std::string>{"all"});
  EXPECT_EQ(sources[1].Path, "/users/me/repos");
  EXPECT_EQ(sources[1].Query.at("type"), std::vector<std::string>{"owner"});
  EXPECT_EQ(sources[2].Name, "private repositories of the token owner");
  EXPECT_EQ(sources[2].Path, "/user/repos");
  EXPECT_TRUE(sources[2].Private);
  EXPECT_EQ(sources[2].Token(Background()).value(), "tok");
  EXPECT_EQ(sources[0].Token(Background()).value(), "personal");
}

}  // namespace
}  // namespace stw::commands
