/*
 * Drives the GitHub login client against a local fake hub and against scripted HTTP answers.
 * Device flow tests request a code, hand it to PollToken, and check the token or error that ends
 * the polling. Where timing matters, Polling replaces both the client's wait and its clock, so
 * minutes of polling pass at once and the waits can be compared exactly. Where the order of
 * failures matters, ScriptedClient replaces the transport and hands out prepared answers. The
 * remaining tests cover malformed answers, refreshing, and turning a token answer into a stored
 * credential.
 */
#include "services/stowline-worker/githubauth/oauth.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::githubauth {
namespace {

using namespace std::chrono_literals;
using fakehub::DeviceScript;
using fakehub::FakeHub;
using stw::testing::TempDir;

constexpr const char* kClient = "Iv1.client";

// An OAuth client whose waits are recorded and advance a clock of its own.
struct Polling {
  OAuth oauth;
  std::vector<std::chrono::nanoseconds> sleeps;
  // Starts at the real time, then moves only when Sleep is called, so a deadline is reached by the
  // waits alone.
  TimePoint clock = std::chrono::system_clock::now();

  // Both closures capture this, so a Polling must stay where it was built; a copy would still
  // record into the original.
  explicit Polling(std::string server) {
    oauth.ServerURL = std::move(server);
    oauth.Sleep = [this](const Context&, std::chrono::nanoseconds d) -> Status {
      sleeps.push_back(d);
      // The system clock may tick more coarsely than a nanosecond, so the wait needs an explicit
      // cast before it can be added.
      clock += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return Ok();
    };
    oauth.Now = [this] { return clock; };
  }
};

// The directory is declared before the hub because the hub's path is taken from it, and because
// members are destroyed in reverse order: the hub goes first, while its directory still exists.
struct Hub {
  TempDir dir;
  FakeHub hub{(dir / "repos").string()};
  Hub() {
    hub.AddOAuthApp({.client_id = kClient, .client_secret = "secret"});
    hub.Start();
  }
};

// The client waits before each poll, including the first, so a login with n unfinished answers
// takes n + 1 waits: two pending answers give three waits of 5 seconds. The first case shows 5
// seconds is a floor, since the server's interval of 1 is not followed. A slow_down that names no
// interval adds 5 to the current 5, so the second wait is 10.
TEST(DeviceFlowTest, PollingFollowsTheIntervalAndItsSlowDowns) {
  struct Case {
    const char* name;
    DeviceScript script;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  const Case cases[] = {
      {"an interval of 1 is polled every 5 seconds", {.interval = 1}, {5s}},
      {"slow_down naming 10 seconds", {.slow_down = 1, .slow_down_interval = 10}, {5s, 10s}},
      {"slow_down without an interval adds 5 seconds", {.slow_down = 1}, {5s, 10s}},
      {"two pending answers", {.pending = 2}, {5s, 5s, 5s}},
  };
  for (const auto& c : cases) {
    // Each case gets its own hub, so answers left over from one script cannot reach the next case.
    Hub h;
    h.hub.ScriptDeviceLogin(c.script);
    Polling p(h.hub.URL());
    auto code = p.oauth.RequestDeviceCode(Background(), kClient);
    ASSERT_TRUE(code.has_value()) << code.error().Message();
    auto token = p.oauth.PollToken(Background(), kClient, *code);
    ASSERT_TRUE(token.has_value()) << c.name << ": " << token.error().Message();
    EXPECT_TRUE(IsAppToken(token->AccessToken)) << c.name;
    EXPECT_FALSE(token->RefreshToken.empty());
    EXPECT_EQ(p.sleeps, c.sleeps) << c.name;
  }
}

// Refusal and expiry must come back as distinct sentinels, so callers can tell them apart without
// reading the message. A lifetime of 0 must not mean "already expired" or "poll for ever": the
// client falls back to a limit of its own.
TEST(DeviceFlowTest, DeniedExpiredAndLongPendingLoginsEnd) {
  struct Case {
    DeviceScript script;
    const Sentinel& want;
  };
  const Case cases[] = {
      {{.outcome = DeviceScript::Outcome::kDeny}, ErrLoginCancelled},
      {{.outcome = DeviceScript::Outcome::kExpire}, ErrDeviceCodeExpired},
      // expires_in 0: fifteen minutes of pending answers.
      {{.pending = 1000, .expires_in = 0}, ErrDeviceCodeExpired},
  };
  for (const auto& c : cases) {
    Hub h;
    h.hub.ScriptDeviceLogin(c.script);
    Polling p(h.hub.URL());
    auto code = p.oauth.RequestDeviceCode(Background(), kClient);
    ASSERT_TRUE(code.has_value());
    auto token = p.oauth.PollToken(Background(), kClient, *code);
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(Is(token.error(), c.want)) << token.error().Message();
  }
  // Repeats the last case to count its waits: 15 * 60 / 5 = 180. The script holds 1000 pending
  // answers, far more than 180 polls can use up, so it is the deadline that ends the login and not
  // the end of the script.
  Hub h;
  h.hub.ScriptDeviceLogin({.pending = 1000, .expires_in = 0});
  Polling p(h.hub.URL());
  auto code = p.oauth.RequestDeviceCode(Background(), kClient);
  ASSERT_TRUE(code.has_value());
  EXPECT_FALSE(p.oauth.PollToken(Background(), kClient, *code).has_value());
  EXPECT_EQ(p.sleeps.size(), 180u);  // 15 minutes at 5 seconds
}

TEST(DeviceFlowTest, ACancelledWaitEndsPolling) {
  Hub h;
  h.hub.ScriptDeviceLogin({.pending = 1000});
  // Sleep is left at its default here, because the test is about interrupting a real wait.
  OAuth oauth;
  oauth.ServerURL = h.hub.URL();
  auto code = oauth.RequestDeviceCode(Background(), kClient);
  ASSERT_TRUE(code.has_value());
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel comes after 100 ms, well inside the first wait of at least 5 seconds. The thread is
  // declared after cancel, so its destructor joins it before the function it refers to goes away.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto token = oauth.PollToken(ctx, kClient, *code);
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(Is(token.error(), ErrCanceled)) << token.error().Message();
}

// Answers scripted in order, for the failure counter of polling.
class ScriptedClient : public http::Client {
 public:
  struct Answer {
    bool transport_failure = false;
    int status = 200;
    std::string body;
  };
  explicit ScriptedClient(std::deque<Answer> answers) : answers_(std::move(answers)) {}
  // Ignores the request and takes the next answer. An empty deque has no front, so a test must
  // script at least as many answers as the requests it causes.
  Result<http::Response> Do(const Context&, const http::Request&) override {
    Answer a = answers_.front();
    answers_.pop_front();
    // A transport failure is an error with no response at all, while a bad HTTP status still
    // arrives as a response for the caller to judge.
    if (a.transport_failure) return Fail(Errorf("connection refused"));
    http::Response r;
    r.status = a.status;
    r.body = a.body;
    return r;
  }
  Result<http::StreamedResponse> Open(const Context&, const http::Request&) override {
    return Fail(Errorf("not used"));
  }

 private:
  std::deque<Answer> answers_;
};

TEST(DeviceFlowTest, ThreeFailuresInARowEndPollingAnOAuthAnswerResetsTheCount) {
  const ScriptedClient::Answer failure{true, 0, ""};
  const ScriptedClient::Answer pending{false, 200, R"({"error":"authorization_pending"})"};
  const ScriptedClient::Answer token{false, 200, R"({"access_token":"gho_x"})"};
  const DeviceCode code{"dc", "uc", "https://example.com/device", 900, 5};

  OAuth oauth;
  // Returns at once, so the interval in the device code costs the test no time.
  oauth.Sleep = [](const Context&, std::chrono::nanoseconds) -> Status { return Ok(); };
  // The third failure ends polling, so the token in fourth place is never reached. If the limit
  // were higher, this call would succeed and the test would fail.
  oauth.HTTPClient = std::make_shared<ScriptedClient>(
      std::deque<ScriptedClient::Answer>{failure, failure, failure, token});
  auto ended = oauth.PollToken(Background(), kClient, code);
  ASSERT_FALSE(ended.has_value());
  // The error that ends polling is the transport's own, prefixed with the request it belongs to.
  EXPECT_EQ(ended.error().Message(),
            "github oauth: POST /login/oauth/access_token: connection refused");

  // The count runs 1, then 0 at the pending answer, then 1 and 2, and the token arrives before a
  // third failure in a row. Without the reset the fourth answer would be the third failure and end
  // the login.
  oauth.HTTPClient = std::make_shared<ScriptedClient>(
      std::deque<ScriptedClient::Answer>{failure, pending, failure, failure, token});
  auto got = oauth.PollToken(Background(), kClient, code);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->AccessToken, "gho_x");
}

TEST(OAuthTest, AnswersThatAreNotWhatWasAskedFor) {
  struct Case {
    ScriptedClient::Answer answer;
    std::string message;
  };
  // A body that is an OAuth error takes precedence over the HTTP status: the 401 is reported by
  // its code, while the 502 with an HTML body falls back to the status line. A 200 is not enough
  // for success either, since the body must parse and carry a user code that is not empty.
  const Case cases[] = {
      {{false, 502, "<html>Bad gateway</html>"},
       "github oauth: POST /login/device/code: 502 Bad Gateway"},
      {{false, 200, "<html>a login page</html>"},
       "github oauth: POST /login/device/code: the answer is not the expected JSON"},
      {{false, 200, R"({"device_code":"dc","user_code":""})"},
       "github oauth: the device code response is incomplete"},
      {{false, 200,
        R"({"error":"device_flow_disabled","error_description":"Device Flow must be explicitly enabled for this App"})"},
       "github oauth: device_flow_disabled: Device Flow must be explicitly enabled for this App: enable Device Flow in the app's settings (General, Identifying and authorizing users)"},
      {{false, 401, R"({"error":"unauthorized_client"})"}, "github oauth: unauthorized_client"},
  };
  for (const auto& c : cases) {
    OAuth oauth;
    oauth.HTTPClient =
        std::make_shared<ScriptedClient>(std::deque<ScriptedClient::Answer>{c.answer});
    auto code = oauth.RequestDeviceCode(Background(), kClient);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().Message(), c.message);
  }
  OAuth oauth;
  EXPECT_EQ(oauth.RequestDeviceCode(Background(), "").error().Message(),
            "github oauth: no client id");
  oauth.HTTPClient = std::make_shared<ScriptedClient>(std::deque<ScriptedClient::Answer>{
      {false, 200, R"({"error":"bad_refresh_token","error_description":"gone"})"}});
  auto refreshed = oauth.Refresh(Background(), kClient, "ghr_x", "");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_TRUE(IsCode(refreshed.error(), "bad_refresh_token"));
  // The OAuth error came in a 200 answer, and the error keeps that status beside the code.
  EXPECT_EQ(As<Error>(refreshed.error())->Status, 200);
}

TEST(OAuthTest, AnAnswerPastOneMebibyteIsCutAndRefused) {
  Hub h;
  // The body is 1,048,576 + 100 = 1,048,676 bytes. The cut shows up as the ordinary error about
  // unexpected JSON, not as one about size.
  h.hub.AddFault("/login/device/code", {.status = 200, .body_size = (1 << 20) + 100});
  OAuth oauth;
  oauth.ServerURL = h.hub.URL();
  EXPECT_EQ(oauth.RequestDeviceCode(Background(), kClient).error().Message(),
            "github oauth: POST /login/device/code: the answer is not the expected JSON");
}

TEST(OAuthTest, RefreshSendsTheSecretOnlyWhenGiven) {
  Hub h;
  h.hub.AddOAuthApp(
      {.client_id = "Iv1.strict", .client_secret = "s3", .refresh_needs_secret = true});
  h.hub.ScriptDeviceLogin({});
  OAuth oauth;
  // The trailing slash checks that the server address and the request paths still join to the
  // right URL.
  oauth.ServerURL = h.hub.URL() + "/";
  oauth.Sleep = [](const Context&, std::chrono::nanoseconds) -> Status { return Ok(); };
  auto code = oauth.RequestDeviceCode(Background(), "Iv1.strict");
  ASSERT_TRUE(code.has_value());
  auto first = oauth.PollToken(Background(), "Iv1.strict", *code);
  ASSERT_TRUE(first.has_value());
  // The hub refuses this refresh for want of a secret and must not spend the refresh token,
  // because the next call sends the same one and has to succeed.
  auto refused = oauth.Refresh(Background(), "Iv1.strict", first->RefreshToken, "");
  EXPECT_TRUE(IsCode(refused.error(), "incorrect_client_credentials"));
  auto second = oauth.Refresh(Background(), "Iv1.strict", first->RefreshToken, "s3");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(second->AccessToken, first->AccessToken);
  // A refresh token is spent once.
  EXPECT_TRUE(IsCode(oauth.Refresh(Background(), "Iv1.strict", first->RefreshToken, "s3").error(),
                     "bad_refresh_token"));
}

TEST(OAuthTest, NewCredentialFromATokenAnswer) {
  // The 700 ms must vanish: times are stored in whole seconds, and both expiries count from the
  // truncated moment. A lifetime of 28800 seconds therefore ends at 1,800,028,800 and one of 100
  // at 1,800,000,100.
  const TimePoint now = std::chrono::system_clock::from_time_t(1'800'000'000) + 700ms;
  const TimePoint whole = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto app = NewCredential(kClient, "octo", now, {"ghu_abc", "bearer", "", 28800, "ghr_x", 100});
  EXPECT_EQ(app.Kind, credentials::kKindGitHubApp);
  EXPECT_EQ(app.CreatedAt, whole);
  EXPECT_EQ(app.ExpiresAt, whole + 28800s);
  EXPECT_EQ(app.RefreshExpiresAt, whole + 100s);
  EXPECT_EQ(app.Login, "octo");
  EXPECT_EQ(app.ClientID, kClient);
  // A lifetime of 0 becomes an absent expiry. Added to now it would give a login that has expired
  // the moment it is made.
  auto other = NewCredential(kClient, "octo", now, {"gho_abc", "bearer", "", 0, "", 0});
  EXPECT_EQ(other.Kind, credentials::kKindGitHubOAuth);
  EXPECT_FALSE(other.ExpiresAt.has_value());
  EXPECT_FALSE(other.RefreshExpiresAt.has_value());
}

}  // namespace
}  // namespace stw::githubauth
