// github-app create driven by a real browser: headless Chromium, started as
// the desktop's URL opener, loads the local page, posts the manifest to the
// fake GitHub and follows its redirect back to the worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/httpclient/httpclient.h"
#include "tests/e2e/binary_runner.h"
#include "tests/e2e/chromium_opener.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using stw::testing::ReadFile;
using stw::testing::TempDir;

class GitHubAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.Start();
    dir_.Write("worker.env", "");
    dir_.Script("bin/xdg-open", ChromiumOpener(dir_.path()));
  }

  Outcome Create(std::vector<std::string> args, std::vector<std::string> env = {},
                 std::function<void(int)> on_start = nullptr,
                 std::function<void(const std::string&)> on_err = nullptr) {
    args.insert(args.begin(), {"github-app", "create"});
    std::vector<std::string> all = {"ENV_FILE=" + (dir_ / "worker.env").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "PATH=" + (dir_ / "bin").string() + ":" + getenv("PATH"),
                                    "DISPLAY=:99",
                                    "GITHUB_SERVER_URL=" + hub_.URL(),
                                    "GITHUB_API_URL=" + hub_.URL()};
    all.insert(all.end(), env.begin(), env.end());
    return RunWorker(args, all, "", std::move(on_start), std::move(on_err));
  }

  std::string File() const { return (dir_ / "config/stowline/github-app.json").string(); }

  TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
};

TEST_F(GitHubAppTest, ARealBrowserCompletesTheRegistration) {
  const Outcome created = Create({"--name", "stowline-e2e"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string url = hub_.URL();
  const std::string tail =
      "[SUCCESS] Created the GitHub App stowline-e2e (" + url +
      "/apps/stowline-e2e); its credentials are in " + File() +
      " (mode 0600).\n"
      "Next steps:\n"
      "  1. Enable Device Flow, which a manifest cannot set: open " +
      url +
      "/settings/apps/stowline-e2e,\n"
      "     check \"Enable Device Flow\" under \"Identifying and authorizing users\" and save.\n"
      "  2. Install the app on every account to back up and choose its repositories:\n"
      "     " +
      url +
      "/apps/stowline-e2e/installations/new\n"
      "     (installing on a user account or organization you can access is enough;\n"
      "     GitHub may then show a local page that does not load, which you can close).\n"
      "  3. Log in: make login-github (or stowline-worker login github).\n";
  EXPECT_TRUE(created.err.ends_with(tail)) << created.err;
  EXPECT_THAT(
      created.err,
      HasSubstr(
          "[INFO] The app's private key was not saved: the worker does not need it. If you ever do, generate one in the app's settings (" +
          url + "/settings/apps/stowline-e2e).\n"));

  const auto apps = hub_.CreatedApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(apps[0].redirect_url, R"(http://127\.0\.0\.1:\d+/created)"));
  const std::string saved = ReadFile(File());
  EXPECT_THAT(saved, HasSubstr("\"client_id\": \"" + apps[0].client_id + "\""));
  EXPECT_THAT(saved, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(saved, Not(HasSubstr("whsec")));
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new app's users can log in through the device flow.
  http::Request device{"POST", url + "/login/device/code"};
  device.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  device.body = "client_id=" + apps[0].client_id;
  const auto code = http::NewClient({.use_proxy = false})->Do(Background(), device);
  ASSERT_TRUE(code.has_value());
  EXPECT_THAT(code->body, HasSubstr("\"device_code\"")) << code->body;

  // A second registration needs --force, which replaces the file.
  const Outcome again = Create({});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.substr(again.err.find("[ERROR]")),
            "[ERROR] a GitHub App is already registered (stowline-e2e, " + url +
                "/apps/stowline-e2e) in " + File() +
                "; pass --force to create another one and replace the file\n");
  const Outcome forced = Create({"--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  ASSERT_EQ(hub_.CreatedApps().size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(hub_.CreatedApps()[1].name, "stowline-[0-9a-f]{6}"));
  EXPECT_THAT(ReadFile(File()), HasSubstr(hub_.CreatedApps()[1].client_id));
}

TEST_F(GitHubAppTest, WithoutADisplayTheAddressIsPrintedAndCtrlCEndsTheWait) {
  // Ctrl-C once the worker has printed the address it waits on.
  std::atomic<int> pid = 0;
  const Outcome waited = Create(
      {"--name", "stowline-nobody"}, {"DISPLAY=", "WAYLAND_DISPLAY="},
      [&pid](int started) { pid = started; },
      [&pid, sent = false](const std::string& err) mutable {
        if (!sent && err.find(" in a browser to create the GitHub App") != std::string::npos) {
          sent = true;
          kill(pid, SIGINT);
        }
      });
  EXPECT_EQ(waited.status, 1);
  EXPECT_THAT(
      waited.err,
      HasSubstr(
          "[INFO] The next page must be opened in a browser on this machine (the address is on 127.0.0.1); over SSH, forward its port first.\n"))
      << waited.err;
  EXPECT_THAT(waited.err, HasSubstr("[ERROR] waiting for GitHub: context canceled\n"))
      << waited.err;
  EXPECT_TRUE(hub_.CreatedApps().empty());  // no browser was started
  std::string address;
  ASSERT_TRUE(RE2::PartialMatch(
      waited.err, R"(Open (http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]{43}) in)", &address));
  EXPECT_FALSE(
      http::NewClient({.use_proxy = false})->Do(Background(), {"GET", address}).has_value());
}

TEST_F(GitHubAppTest, TheSubcommandIsRequired) {
  const Outcome alone = RunWorker({"github-app"}, {});
  EXPECT_EQ(alone.status, 2);
  EXPECT_TRUE(alone.err.ends_with(
      "usage: github-app needs one of: create\nRun 'stowline-worker --help' for usage.\n"))
      << alone.err;
}

}  // namespace
}  // namespace stw::e2e
