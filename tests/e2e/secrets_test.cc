// Secrets stay out of every message, log line and child environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/local_backup.h"
#include "tests/support/temp_dir.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using SecretsTest = LocalBackupTest;

TEST_F(SecretsTest, PasswordsInAddressesNeverShow) {
  fakehub::RepoMeta leaky;
  leaky.owner = "octo";
  leaky.name = "leaky";
  leaky.clone_url = "http://cloner:SECRET-CLONE@127.0.0.1:1/octo/leaky.git";
  hub_.AddRepo(leaky);
  struct Case {
    std::string secret;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"SECRET-DEST",
       {"run", "--dry-run"},
       {"BACKUP_SINK=",
        "BACKUP_REPO_PATH=https://backup:SECRET-DEST@git.example.com/group/subgroup/backups.git"}},
      {"SECRET-CLONE", {"run"}, {}},
      {"SECRET-API", {"run"}, {"GITHUB_API_URL=http://user:SECRET-API@127.0.0.1:1"}},
      {"SECRET-S3",
       {"run"},
       {"BACKUP_SINK=s3", "BACKUP_S3_ENDPOINT=http://key:SECRET-S3@127.0.0.1:1",
        "BACKUP_S3_BUCKET=b", "BACKUP_S3_ACCESS_KEY_ID=k", "BACKUP_S3_SECRET_ACCESS_KEY=s"}},
      {"SECRET-S3-SCHEME",
       {"run"},
       {"BACKUP_SINK=s3", "BACKUP_S3_ENDPOINT=ftp://key:SECRET-S3-SCHEME@127.0.0.1:1",
        "BACKUP_S3_BUCKET=b", "BACKUP_S3_ACCESS_KEY_ID=k", "BACKUP_S3_SECRET_ACCESS_KEY=s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    const Outcome outcome = Worker(c.args, c.env);
    EXPECT_NE(outcome.out + outcome.err, "");
    EXPECT_THAT(outcome.out, Not(HasSubstr(c.secret))) << outcome.out;
    EXPECT_THAT(outcome.err, Not(HasSubstr(c.secret))) << outcome.err;
  }
  // The failed clone's error was recorded too.
  const Outcome verified = Worker({"verify"});
  EXPECT_THAT((verified.out + verified.err), Not(HasSubstr("SECRET-CLONE")));
}

TEST_F(SecretsTest, GitNeverInheritsTheSecretSettings) {
  hub_.AddToken("tok-PERSONAL-1", "octo");
  // A git first on the PATH that records its environment, then runs git.
  const std::string bin = (dir_ / "bin").string();
  dir_.Script("bin/git",
              "env >> '" + (dir_ / "git-env").string() + "'\nexec /usr/bin/git \"$@\"\n");
  const Outcome outcome =
      Worker({"run"}, {"PATH=" + bin + ":/usr/bin:/bin", "GITHUB_TOKEN_PERSONAL=tok-PERSONAL-1",
                       "GITHUB_TOKEN_PRIVATE=", "RESEARCH_HMAC_KEY=" + std::string(32, 'h'),
                       "OPENROUTER_API_KEY=or-KEY-1", "DATABASE_URL=postgres://u:DBPASS@h/db"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::string seen = stw::testing::ReadFile(dir_ / "git-env");
  ASSERT_THAT(seen, HasSubstr("GIT_TERMINAL_PROMPT=0"));
  for (const char* secret : {"tok-PERSONAL-1", "hhhhhhhhhhhhhhhh", "or-KEY-1", "DBPASS"}) {
    EXPECT_THAT(seen, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace stw::e2e
