// Runs with only a stored GitHub login: no token variables, the App's
// installations listed, the login refreshed when it is about to expire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/text/rfc3339.h"
#include "tests/e2e/local_backup.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

// The same ID registers the app, issues the login and goes into the credentials file, so the three
// agree.
constexpr const char* kClient = "Iv1.backup";

// Adds an OAuth app, a private repository and an App installation to the base fixture. A test
// stores a login with StoreExpiringLogin and then starts workers with LoginEnv.
class StoredLoginTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    hub_.AddOAuthApp({.client_id = kClient});
    fakehub::RepoMeta secret;
    secret.owner = "octo";
    secret.name = "secret";
    secret.is_private = true;
    secret.pushed_at = "2026-03-01T00:00:00Z";
    stw::testing::ServeRepo(hub_, (dir_ / "work/secret").string(), secret,
                            {{"README.md", "# secret\n"}});
    // The grant leaves out octo/beta; the first test relies on this to tell discovery by
    // installation from a listing of the whole organization.
    hub_.AddInstallation({77, "octo", "Organization", {"octo/alpha", "octo/secret"}});
  }

  // A login the fake GitHub issued, stored in the file and about to expire,
  // so that the run refreshes it first.
  fakehub::FakeHub::IssuedLogin StoreExpiringLogin() {
    auto issued = hub_.IssueLogin(kClient, "octo");
    // Two minutes ahead, cut to whole seconds: at 12:00:30.7 the file says 12:02:30, so the expiry
    // is near but not yet past.
    const std::string soon = text::FormatRFC3339(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 2min),
        text::Zone::kUTC);
    dir_.Write(
        "config/stowline/credentials.json",
        R"({"version": 1, "credentials": {"github:source": {"kind": "github-app", "access_token": ")" +
            issued.access_token + R"(", "refresh_token": ")" + issued.refresh_token +
            R"(", "expires_at": ")" + soon + R"(", "login": "octo", "client_id": ")" + kClient +
            R"(", "store": "file"}}})");
    return issued;
  }

  // The name picks the database and the archive directory, so runs with different names share no
  // backup state, only the credentials file under XDG_CONFIG_HOME.
  std::vector<std::string> LoginEnv(const std::string& name) const {
    return {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "GITHUB_SERVER_URL=" + hub_.URL(),
            "ORG_ACCOUNT=", "DB_PATH=" + (dir_ / (name + ".db")).string(),
            "BACKUP_LOCAL_DIR=" + (dir_ / name).string()};
  }

  std::string Credentials() const {
    return stw::testing::ReadFile(dir_ / "config/stowline/credentials.json");
  }
};

TEST_F(StoredLoginTest, ARunWithOnlyAStoredAppLoginBacksUpWhatTheAppIsGranted) {
  const auto issued = StoreExpiringLogin();
  fs::create_directories(dir_ / "only");
  const Outcome run = Worker({"run"}, LoginEnv("only"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      run.err,
      HasSubstr(
          R"("msg":"Using the stored GitHub login","service":"stowline-worker","login":"octo","kind":"github-app","store":"file","discovery":"installations")"))
      << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "only/octo__alpha.bundle"));
  EXPECT_TRUE(fs::exists(dir_ / "only/octo__secret.bundle"));  // cloned with the login
  EXPECT_FALSE(fs::exists(dir_ / "only/octo__beta.bundle"));   // not granted

  // The refreshed login was written back, and no token shows anywhere.
  const std::string stored = Credentials();
  EXPECT_THAT(stored, Not(HasSubstr(issued.access_token)));
  EXPECT_THAT(stored, Not(HasSubstr(issued.refresh_token)));
  // StoreExpiringLogin accounts for the first and the run's refresh for the second; another
  // refresh in the same run would make it three.
  EXPECT_EQ(hub_.TokensIssued(), 2);
  // GitHub App user tokens start with ghu_ and refresh tokens with ghr_, so the prefixes also
  // catch the refreshed pair, whose values the test does not know.
  for (const std::string& output : {run.out, run.err}) {
    EXPECT_THAT(output, Not(HasSubstr("ghu_"))) << output;
    EXPECT_THAT(output, Not(HasSubstr("ghr_"))) << output;
  }
}

TEST_F(StoredLoginTest, TwoRunsRefreshingTheSameLoginAtOnceBothSucceed) {
  StoreExpiringLogin();
  for (const char* name : {"first", "second", "third"}) fs::create_directories(dir_ / name);
  Outcome first, second;
  {
    // Both jthreads join at the end of this block, so the outcomes are complete before they are
    // read.
    std::jthread a([&] { first = Worker({"run"}, LoginEnv("first")); });
    std::jthread b([&] { second = Worker({"run"}, LoginEnv("second")); });
  }
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(fs::exists(dir_ / "first/octo__secret.bundle"));
  EXPECT_TRUE(fs::exists(dir_ / "second/octo__secret.bundle"));
  // The store holds one login that still works without another refresh.
  const int issued = hub_.TokensIssued();
  // The count was taken after both runs ended. It stays the same only if the stored login is
  // current, however many refreshes the two runs made between them.
  const Outcome third = Worker({"run"}, LoginEnv("third"));
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(fs::exists(dir_ / "third/octo__secret.bundle"));
  EXPECT_EQ(hub_.TokensIssued(), issued);
}

}  // namespace
}  // namespace stw::e2e
