#include "services/stowline-worker/githubapp/creator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "platform/url/url.h"
#include "services/stowline-worker/githubapp/manifest.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::githubapp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using stw::testing::ReadFile;
using stw::testing::TempDir;

std::string Unescape(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&#34;", "\""},
                                 {"&#39;", "'"},
                                 {"&lt;", "<"},
                                 {"&gt;", ">"},
                                 {"&amp;", "&"}}) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }
  return s;
}

// Plays the person's browser: loads the local page, posts its form to
// GitHub and follows GitHub's redirect back to the local server.
struct Browser {
  std::shared_ptr<http::Client> client = http::NewClient({.use_proxy = false});
  std::string action, manifest, callback, last_page;
  int last_status = 0;

  Status Visit(std::string_view address) {
    STW_TRY(Load(address));
    return Submit();
  }
  Status Load(std::string_view address) {
    STW_ASSIGN_OR_RETURN(auto page, client->Do(Background(), {"GET", std::string(address)}));
    if (!RE2::PartialMatch(page.body, R"re(action="([^"]*)")re", &action) ||
        !RE2::PartialMatch(page.body, R"re(name="manifest" value="([^"]*)")re", &manifest)) {
      return Fail(Errorf("no form in {}", page.body));
    }
    action = Unescape(action);
    manifest = Unescape(manifest);
    return Ok();
  }
  Status Submit() {
    http::Request post{"POST", action};
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    post.body = "manifest=" + url::QueryEscape(manifest);
    STW_ASSIGN_OR_RETURN(auto confirmed, client->Do(Background(), post));
    if (confirmed.status != 302) return Fail(Errorf("GitHub answered {}", confirmed.status));
    callback = confirmed.Get("Location");
    return Follow(callback);
  }
  Status Follow(const std::string& address) {
    STW_ASSIGN_OR_RETURN(auto back, client->Do(Background(), {"GET", address}));
    last_status = back.status;
    last_page = back.body;
    return Ok();
  }
};

struct Fixture {
  TempDir dir;
  fakehub::FakeHub hub{(dir / "repos").string()};
  std::ostringstream out;
  Browser browser;
  Creator creator;
  Fixture() {
    hub.Start();
    creator.ServerURL = hub.URL() + "/";
    creator.APIURL = hub.URL();
    creator.Dir = (dir / "config").string();
    creator.Name = "stowline-test";
    creator.Out = &out;
    creator.Open = [this](std::string_view address) { return browser.Visit(address); };
  }
};

TEST(CreatorTest, TheManifestFlowSavesTheAppWithoutItsKey) {
  Fixture f;
  auto app = f.creator.Create(Background());
  ASSERT_TRUE(app.has_value()) << app.error().Message() << f.out.str();
  EXPECT_EQ(app->Name, "stowline-test");
  EXPECT_EQ(app->Owner.Login, "octo");
  EXPECT_FALSE(app->ClientID.empty());
  EXPECT_EQ(f.browser.last_status, 200);
  EXPECT_THAT(
      f.browser.last_page,
      HasSubstr(
          "The GitHub App stowline-test was created. Return to the terminal for the next steps; you can close this tab."));

  // What GitHub received: the kept manifest, renamed, sent back here.
  auto sent = ParseManifest(f.browser.manifest);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(sent->Name, "stowline-test");
  EXPECT_TRUE(sent->RedirectURL.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(sent->RedirectURL.ends_with("/created"));
  EXPECT_TRUE(f.browser.action.starts_with(f.hub.URL() + "/settings/apps/new?state="));

  const std::string file = (f.dir / "config/github-app.json").string();
  const std::string saved = ReadFile(file);
  EXPECT_THAT(saved, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(saved, Not(HasSubstr("webhook")));
  EXPECT_THAT(saved, HasSubstr("\"client_secret\": \""));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Load((f.dir / "config").string())->ClientID, app->ClientID);

  const std::string out = f.out.str();
  // The page's address holds a secret that no other local program can guess.
  EXPECT_TRUE(RE2::PartialMatch(
      out,
      R"(\[INFO\] Open http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]{43} in a browser to create the GitHub App "stowline-test" for your account\.\n)"))
      << out;
  EXPECT_THAT(
      out,
      HasSubstr(
          "[INFO] GitHub asks you to confirm (you can change the name there); this waits until you do.\n"));
  EXPECT_THAT(
      out,
      HasSubstr(
          "[INFO] The app's private key was not saved: the worker does not need it. If you ever do, generate one in the app's settings (" +
          f.hub.URL() + "/settings/apps/stowline-test).\n"))
      << out;
}

TEST(CreatorTest, AnOrganizationsAppAndItsAddresses) {
  Fixture f;
  f.creator.Org = "My Org";
  auto app = f.creator.Create(Background());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  EXPECT_TRUE(f.browser.action.starts_with(f.hub.URL() +
                                           "/organizations/My%20Org/settings/apps/new?state="));
  EXPECT_EQ(app->Owner.Type, "Organization");
  EXPECT_EQ(app->SettingsURL("https://github.example/"),
            "https://github.example/organizations/My%20Org/settings/apps/stowline-test");
  EXPECT_EQ(app->InstallURL("https://github.example"),
            "https://github.example/apps/stowline-test/installations/new");
  EXPECT_THAT(f.out.str(), HasSubstr("for the organization My Org."));
}

TEST(CreatorTest, CallbacksOfOtherSetupsAreRefusedAndTheFlowKeepsWaiting) {
  Fixture f;
  std::vector<std::pair<int, std::string>> refused;
  f.creator.Open = [&](std::string_view address) -> Status {
    // Before the real confirmation: a callback without a state, one with a
    // state of the right length but one character wrong, one without code.
    STW_TRY(f.browser.Load(address));
    std::string state;
    RE2::PartialMatch(f.browser.action, R"re(state=([^"&]*))re", &state);
    std::string wrong = state;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    const std::string base = ParseManifest(f.browser.manifest)->RedirectURL;
    for (const std::string& callback :
         {base + "?code=abc", base + "?code=abc&state=" + wrong, base + "?state=" + state}) {
      STW_TRY(f.browser.Follow(callback));
      refused.emplace_back(f.browser.last_status, f.browser.last_page);
    }
    return f.browser.Submit();
  };
  auto app = f.creator.Create(Background());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  ASSERT_EQ(refused.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(refused[i].first, 400);
    EXPECT_THAT(
        refused[i].second,
        HasSubstr(
            "The request does not belong to this setup (state mismatch). Nothing was saved."));
  }
  EXPECT_EQ(refused[2].first, 400);
  EXPECT_THAT(refused[2].second, HasSubstr("GitHub sent no code. Nothing was saved."));
}

// Another local program can read the address from the browser opener's
// arguments: the page is served once, a second request ends the setup, and
// of two callbacks with the right state only the first is converted.
TEST(CreatorTest, ThePageIsServedOnceAndOnlyTheFirstCallbackCounts) {
  Fixture f;
  std::vector<std::pair<int, std::string>> pages;
  f.creator.Open = [&](std::string_view address) -> Status {
    const std::string root = std::string(address).substr(0, address.rfind('/') + 1);
    STW_ASSIGN_OR_RETURN(auto guessed, f.browser.client->Do(Background(), {"GET", root}));
    pages.emplace_back(guessed.status, guessed.body);
    STW_TRY(f.browser.Load(address));
    STW_ASSIGN_OR_RETURN(auto again,
                         f.browser.client->Do(Background(), {"GET", std::string(address)}));
    pages.emplace_back(again.status, again.body);
    return Ok();
  };
  auto stopped = f.creator.Create(Background());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(
      stopped.error().Message(),
      "the registration page was requested a second time, so another program may have read it; nothing was accepted, run the command again");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].first, 404);
  EXPECT_EQ(pages[1].first, 410);
  EXPECT_THAT(pages[1].second, HasSubstr("This page was already opened once"));

  Fixture g;
  g.creator.Open = [&](std::string_view address) -> Status {
    STW_TRY(g.browser.Visit(address));
    const int first = g.browser.last_status;
    STW_TRY(g.browser.Follow(g.browser.callback));  // the person reloads
    pages.emplace_back(first, g.browser.last_page);
    pages.emplace_back(g.browser.last_status, g.browser.last_page);
    return Ok();
  };
  auto app = g.creator.Create(Background());
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[2].first, 200);
  EXPECT_EQ(pages[3].first, 409);
  EXPECT_THAT(pages[3].second, HasSubstr("This registration was already answered."));
  const auto requests = g.hub.Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path.starts_with("/app-manifests/"); }),
            1);
  EXPECT_EQ(Load((g.dir / "config").string())->ClientID, app->ClientID);
}

TEST(CreatorTest, AConversionWithoutClientIDFailsAndSavesNothing) {
  Fixture f;
  f.hub.AddFault("/app-manifests/", {.status = 201, .body = R"({"id": 1, "slug": "x"})"});
  auto app = f.creator.Create(Background());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(),
            "convert the manifest code: GitHub's answer has no client_id or slug");
  EXPECT_EQ(f.browser.last_status, 502);
  EXPECT_THAT(
      f.browser.last_page,
      HasSubstr(
          "Creating the GitHub App failed: convert the manifest code: GitHub&#39;s answer has no client_id or slug"))
      << f.browser.last_page;
  EXPECT_FALSE(std::filesystem::exists(f.dir / "config/github-app.json"));

  f.hub.ClearFaults();
  f.hub.AddFault("/app-manifests/",
                 {.status = 422, .body = R"({"message": "Name is already taken"})"});
  EXPECT_EQ(
      f.creator.Create(Background()).error().Message(),
      "convert the manifest code: GitHub answered 422 Unprocessable Entity Name is already taken");
}

TEST(CreatorTest, NobodyConfirmsTheContextEndsItAndThePortCloses) {
  Fixture f;
  std::string address;
  f.creator.Open = [&address](std::string_view a) {
    address = std::string(a);
    return Ok();
  };
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto app = f.creator.Create(ctx);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(), "waiting for GitHub: context deadline exceeded");
  EXPECT_FALSE(f.browser.client->Do(Background(), {"GET", address}).has_value());
}

TEST(ManifestTest, TheKeptManifestIsReadStrictly) {
  auto kept = DefaultManifest();
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(kept->Name, "stowline");
  EXPECT_TRUE(kept->Public && kept->RequestOAuthOnInstall && !kept->SetupOnUpdate);
  EXPECT_EQ(kept->DefaultPermissions, (std::map<std::string, std::string>{{"contents", "read"},
                                                                          {"issues", "read"},
                                                                          {"metadata", "read"},
                                                                          {"pull_requests", "read"},
                                                                          {"starring", "read"}}));
  EXPECT_TRUE(kept->JSON().starts_with(
      R"({"name":"stowline","url":"https://stowline.dev","description":"Read-only access for the stowline worker: it lists and clones the repositories you grant it and archives them with their issues and pull requests. It never writes to them.","public":true,"hook_attributes":{"url":"https://stowline.dev","active":false},"redirect_url":"http://127.0.0.1/created","callback_urls":["http://127.0.0.1/callback"],"request_oauth_on_install":true,"setup_on_update":false,"default_permissions":{"contents":"read","issues":"read","metadata":"read","pull_requests":"read","starring":"read"},"default_events":[]})"));
  EXPECT_EQ(ParseManifest(R"({"name": "x", "hook": 1})").error().Message(),
            R"(unknown key "hook")");
  EXPECT_EQ(ParseManifest(R"({"hook_attributes": {"secret": "s"}})").error().Message(),
            R"(unknown key "hook_attributes.secret")");
  EXPECT_EQ(ParseManifest(R"({"public": "yes"})").error().Message(),
            R"(key "public": type must be boolean, but is string)");
}

}  // namespace
}  // namespace stw::githubapp
