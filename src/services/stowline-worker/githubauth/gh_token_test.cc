/*
 * Checks GHToken by running programs and comparing the token or the full error text, so a change
 * of wording in GHToken has to be made here too. The first test runs the gh found on the PATH
 * against a configuration written to a temporary directory. The second puts small shell scripts in
 * its place to produce failures and a padded token.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "services/stowline-worker/githubauth/oauth.h"
#include "tests/support/temp_dir.h"

namespace stw::githubauth {
namespace {

using stw::testing::TempDir;

TEST(GHTokenTest, TheGitHubCLIsOwnTokenIsRead) {
  TempDir dir;
  dir.Write(
      "gh/hosts.yml",
      "127.0.0.1:8443:\n    oauth_token: gho_fromthecli\n    user: octo\n    git_protocol: https\n");
  // GHToken passes its own environment on, so gh reads this directory instead of the user's login.
  setenv("GH_CONFIG_DIR", (dir / "gh").c_str(), 1);
  auto token = GHToken(Background(), "", "127.0.0.1:8443");
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "gho_fromthecli");

  auto other = GHToken(Background(), "", "other.example");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(),
            "gh auth token: no oauth token (run gh auth login --hostname other.example first)");
}

TEST(GHTokenTest, AMissingOrMisbehavingProgram) {
  TempDir dir;
  EXPECT_EQ(
      GHToken(Background(), (dir / "absent/gh").string(), "github.com").error().Message(),
      "the GitHub CLI (gh) is not installed: install it from https://cli.github.com and run gh auth login");
  struct Case {
    const char* script;
    std::string message;
  };
  // The first two scripts exit with 0 and fail on what they printed. The last two fail on the exit
  // code, with stderr as the reason or, when that is blank, the exit status.
  const Case cases[] = {
      {"echo two words",
       "gh auth token printed no token for github.com (run gh auth login --hostname github.com first)"},
      {"true",
       "gh auth token printed no token for github.com (run gh auth login --hostname github.com first)"},
      {"echo 'not logged in' >&2; exit 1",
       "gh auth token: not logged in (run gh auth login --hostname github.com first)"},
      {"exit 4", "gh auth token: exit status 4 (run gh auth login --hostname github.com first)"},
  };
  for (const auto& c : cases) {
    const std::string program = dir.Script("gh", c.script);
    auto token = GHToken(Background(), program, "github.com");
    ASSERT_FALSE(token.has_value()) << c.script;
    EXPECT_EQ(token.error().Message(), c.message);
  }
  // Spaces and the line end around a token are trimmed; only blanks inside it count against it.
  const std::string program = dir.Script("gh", "printf '  gho_padded \\n'");
  EXPECT_EQ(*GHToken(Background(), program, "github.com"), "gho_padded");
}

}  // namespace
}  // namespace stw::githubauth
