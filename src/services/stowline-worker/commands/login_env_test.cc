/*
 * Checks where openLoginEnv puts the store and the exact text that reportStore and cli::Say print.
 * Real temporary directories and environment variables are used, and output is captured in string
 * streams.
 */
#include "services/stowline-worker/commands/login_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "services/stowline-worker/cli/lines.h"
#include "tests/support/temp_dir.h"

namespace stw::commands {
namespace {

using stw::testing::TempDir;

TEST(LoginEnvTest, OpensTheStoreInTheConfigurationDirectory) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1);
  // An empty environment file keeps the settings of the machine running the test out of
  // openLoginEnv.
  setenv("ENV_FILE", dir.Write("empty.env", "").c_str(), 1);
  auto env = openLoginEnv();
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->dir, dir.str() + "/stowline");
  EXPECT_EQ(env->store.Path(), dir.str() + "/stowline/credentials.json");
}

TEST(LoginEnvTest, ReportStoreSaysWhereTheLoginWent) {
  TempDir dir;
  // Nothing is saved in this test: backend and fallback come from each case, and reportStore asks
  // the store only for its path.
  LoginEnv env{{}, dir.str(), credentials::Store(dir.str(), nullptr, std::chrono::seconds(1))};
  const std::string path = env.store.Path();
  struct Case {
    credentials::Backend backend;
    Error fallback;
    std::string want;
  };
  // An empty Error means no fallback and gives one line; the second case has a reason and gives
  // the warning before the place.
  const Case cases[] = {
      {credentials::Backend::kKeychain, Error(),
       "[INFO] Stored in the OS keychain (service stowline, account github:source), indexed in " +
           path + ".\n"},
      {credentials::Backend::kFile, Errorf("secret service: the keychain is locked"),
       "[WARN] The OS keychain could not be used (secret service: the keychain is locked).\n"
       "[INFO] Stored in " +
           path + " (mode 0600).\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    reportStore(out, env, "github:source", c.backend, c.fallback);
    EXPECT_EQ(out.str(), c.want);
  }
  std::ostringstream out;
  cli::Say(out, cli::Tag::kSuccess, "Logged in as {}.", "octo");
  EXPECT_EQ(out.str(), "[SUCCESS] Logged in as octo.\n");
}

}  // namespace
}  // namespace stw::commands
