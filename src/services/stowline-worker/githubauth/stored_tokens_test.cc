/*
 * Runs the stored login provider against a fake hub and a credential store in a temporary
 * directory. Fixture logs in through the device flow, so the stored refresh token is one the hub
 * knows, and then sets the access token's expiry to suit the test. Each test builds a provider
 * over that store and checks the token it returns, what the store holds afterwards, or how many
 * login requests the hub saw. Several tests first load a login with a margin of zero and then
 * raise the margin, which separates loading from refreshing.
 */
#include "services/stowline-worker/githubauth/stored_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/text/rfc3339.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::githubauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using fakehub::FakeHub;
using stw::testing::TempDir;

constexpr const char* kClient = "Iv1.client";
constexpr const char* kKey = "github:source";

// A fake GitHub with an App, and a credential store holding a login it
// issued.
struct Fixture {
  TempDir dir;
  FakeHub hub{(dir / "repos").string()};
  std::shared_ptr<credentials::Store> store =
      std::make_shared<credentials::Store>((dir / "config").string(), nullptr, 1s);
  // Loggers made by Provider write here through a pointer, so a provider must not log after its
  // fixture is gone.
  std::ostringstream log_out;

  // An app passed in must use kClient as its id, because StoreLogin and the stored credential name
  // that client.
  explicit Fixture(fakehub::OAuthApp app = {.client_id = kClient}) {
    hub.AddOAuthApp(app);
    hub.Start();
  }

  OAuth Client() const {
    OAuth oauth;
    oauth.ServerURL = hub.URL();
    oauth.Sleep = [](const Context&, std::chrono::nanoseconds) -> Status { return Ok(); };
    return oauth;
  }

  // Logs in through the device flow and stores the login with its expiry
  // moved to expires_at.
  credentials::Credential StoreLogin(std::optional<TimePoint> expires_at) {
    // Login errors are not checked here, so the fixture's app must allow a plain device login.
    const OAuth oauth = Client();
    const auto code = oauth.RequestDeviceCode(Background(), kClient);
    const auto token = oauth.PollToken(Background(), kClient, *code);
    credentials::Credential login =
        NewCredential(kClient, "octo", std::chrono::system_clock::now(), *token);
    // Changes only the stored record. The hub is not told, so a test can make a login look nearly
    // expired without waiting.
    login.ExpiresAt = expires_at;
    login.Note = "kept";
    EXPECT_TRUE(store->Save(Background(), kKey, login, credentials::Mode::kFile).has_value());
    return login;
  }

  std::shared_ptr<StoredTokens> Provider() {
    // Every call makes a provider that has loaded nothing yet, so two of them over one store
    // behave like two processes.
    auto tokens = std::make_shared<StoredTokens>();
    tokens->Store = store;
    tokens->Key = kKey;
    tokens->OAuth = Client();
    tokens->Margin = 10min;
    tokens->Log = logging::Logger(logging::Level::kDebug, &log_out);
    return tokens;
  }

  int OAuthRequests() const {
    int n = 0;
    // Device codes, polls and refreshes all lie under /login/, so tests compare the count before
    // and after a call instead of expecting a fixed number.
    for (const auto& r : hub.Requests()) n += r.path.starts_with("/login/") ? 1 : 0;
    return n;
  }
};

TEST(StoredTokensTest, ATokenNearItsExpiryIsRefreshedAndWrittenBack) {
  Fixture f;
  // Nine minutes left is inside the provider's margin of ten, so the first request has to refresh.
  const auto login = f.StoreLogin(std::chrono::system_clock::now() + 9min);
  auto tokens = f.Provider();
  auto token = tokens->StoredToken(Background());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_NE(*token, login.AccessToken);
  const auto stored = f.store->Get(Background(), kKey);
  EXPECT_EQ(stored->AccessToken, *token);
  // The refresh token must change as well: the old one is spent, and keeping it would make the
  // next refresh fail.
  EXPECT_NE(stored->RefreshToken, login.RefreshToken);
  EXPECT_EQ(stored->CreatedAt, login.CreatedAt);
  EXPECT_EQ(stored->Note, "kept");
  // Shared afterwards: no second refresh.
  const int requests = f.OAuthRequests();
  // This goes through the other public method, which must find the same cached login and send
  // nothing to the hub.
  EXPECT_EQ(*tokens->Token(Background(), {"organization", "o"}), *token);
  EXPECT_EQ(f.OAuthRequests(), requests);
}

TEST(StoredTokensTest, ALoginWithoutExpiryIsNeverRefreshed) {
  Fixture f;
  const auto login = f.StoreLogin(std::nullopt);
  const int requests = f.OAuthRequests();
  EXPECT_EQ(*f.Provider()->StoredToken(Background()), login.AccessToken);
  EXPECT_EQ(f.OAuthRequests(), requests);
}

TEST(StoredTokensTest, LoginsThatCannotBeRefreshedSaySo) {
  Fixture f;
  const TimePoint now = std::chrono::system_clock::now();
  auto login = f.StoreLogin(now - 1h);
  // Midnight UTC at the start of yesterday is in the past at any hour, and gives the message a
  // date the test can work out.
  login.RefreshExpiresAt = std::chrono::floor<std::chrono::days>(now) - 24h;
  ASSERT_TRUE(f.store->Save(Background(), kKey, login, credentials::Mode::kFile).has_value());
  const int requests = f.OAuthRequests();
  auto expired = f.Provider()->StoredToken(Background());
  ASSERT_FALSE(expired.has_value());
  const std::string yesterday =
      text::FormatRFC3339(std::chrono::floor<std::chrono::days>(now) - 24h, text::Zone::kUTC)
          .substr(0, 10);
  EXPECT_EQ(expired.error().Message(), "the GitHub login github:source (octo) expired on " +
                                           yesterday + "; run stowline-worker login github");
  EXPECT_EQ(f.OAuthRequests(), requests);  // GitHub was not asked

  // Without a refresh token: used until it expires, then refused.
  login.RefreshToken.clear();
  // Five minutes is inside the margin of ten, yet the token is served, since there is nothing to
  // refresh it with and it still works.
  login.ExpiresAt = now + 5min;
  ASSERT_TRUE(f.store->Save(Background(), kKey, login, credentials::Mode::kFile).has_value());
  EXPECT_EQ(*f.Provider()->StoredToken(Background()), login.AccessToken);
  // Cut to whole seconds, so the expected text does not depend on whether the store keeps
  // fractions.
  login.ExpiresAt = std::chrono::floor<std::chrono::seconds>(now) - 1min;
  ASSERT_TRUE(f.store->Save(Background(), kKey, login, credentials::Mode::kFile).has_value());
  EXPECT_EQ(f.Provider()->StoredToken(Background()).error().Message(),
            "the GitHub login github:source expired at " +
                text::FormatRFC3339(*login.ExpiresAt, text::Zone::kUTC) +
                " and has no refresh token; run stowline-worker login github");

  // A refresh GitHub refuses names the login and the way out.
  login = f.StoreLogin(now + 1min);
  // The store holds this same token, so the rereads after bad_refresh_token find no newer login
  // and GitHub's error stands. The pauses between them go through the context and not the client's
  // replaced Sleep.
  login.RefreshToken = "ghr_unknown";
  ASSERT_TRUE(f.store->Save(Background(), kKey, login, credentials::Mode::kFile).has_value());
  EXPECT_EQ(
      f.Provider()->StoredToken(Background()).error().Message(),
      "refresh the GitHub login github:source (octo): github oauth: bad_refresh_token: The refresh token passed is incorrect or expired.; run stowline-worker login github if this persists");
}

TEST(StoredTokensTest, ALoginAnotherProcessRefreshedFirstIsTakenFromTheStore) {
  Fixture f;
  const auto login = f.StoreLogin(std::chrono::system_clock::now() + 1min);
  auto ours = f.Provider();
  // Ours loads the login, then another provider refreshes it and spends
  // the refresh token.
  ours->Margin = 0s;
  // With no margin, a login that has a minute left is not expiring, so this call only fills the
  // cache. Raising the margin afterwards makes the next call refresh from that cached copy.
  ASSERT_EQ(*ours->StoredToken(Background()), login.AccessToken);
  ours->Margin = 10min;
  auto elsewhere = f.Provider();
  // This provider reads the store, refreshes and writes back, which leaves ours holding a spent
  // refresh token.
  const std::string theirs = *elsewhere->StoredToken(Background());
  EXPECT_NE(theirs, login.AccessToken);
  // Ours still holds the spent one: GitHub says bad_refresh_token, and the
  // store has the newer login.
  auto token = ours->StoredToken(Background());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  // Equal to theirs, so the token came from the store and not from another refresh.
  EXPECT_EQ(*token, theirs);
}

TEST(StoredTokensTest, RefreshAsksForTheClientSecretWhenGitHubInsists) {
  Fixture f({.client_id = kClient, .client_secret = "s3cret", .refresh_needs_secret = true});
  f.StoreLogin(std::chrono::system_clock::now() + 1min);
  auto tokens = f.Provider();
  std::vector<std::string> asked;
  // Records each request for a secret. The hub refuses the first refresh, which carries none, and
  // the check below wants exactly one lookup, for the login's own client id.
  tokens->ClientSecret = [&asked](const std::string& client_id) {
    asked.push_back(client_id);
    return std::string("s3cret");
  };
  auto token = tokens->StoredToken(Background());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{kClient});
}

TEST(StoredTokensTest, WithoutAStoredLoginTheFallbackAnswers) {
  Fixture f;
  class Fixed : public config::TokenProvider {
   public:
    Result<std::string> Token(const Context&, const config::Account& account) const override {
      // Puts the account into the token, so the test can see that Token passes its account on to
      // the fallback.
      return "env-" + account.Login;
    }
  };
  auto tokens = f.Provider();
  tokens->Fallback = std::make_shared<Fixed>();
  EXPECT_EQ(*tokens->Token(Background(), {"organization", "acme"}), "env-acme");
  // StoredToken does not turn to the fallback, even though one is set.
  EXPECT_EQ(tokens->StoredToken(Background()).error().Message(),
            "no github:source login is stored; run stowline-worker login github");
  // The provider already remembers that nothing is stored, but it looks at Fallback on each call,
  // so clearing it takes effect at once.
  tokens->Fallback = nullptr;
  EXPECT_EQ(*tokens->Token(Background(), {"organization", "acme"}), "");
}

TEST(StoredTokensTest, AFailedWriteBackIsLoggedAndTheNewTokenStillServes) {
  Fixture g;
  const auto login = g.StoreLogin(std::chrono::system_clock::now() + 1min);
  auto provider = g.Provider();
  // The provider loads the login, then the file is damaged, so the write
  // after the refresh fails.
  provider->Margin = 0s;
  // The load must come before the damage, or the provider would fail on reading the file and never
  // reach the refresh.
  ASSERT_TRUE(provider->StoredToken(Background()).has_value());
  provider->Margin = 10min;
  g.dir.Write("config/credentials.json", "{x");
  auto token = provider->StoredToken(Background());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  // A different token shows that the refresh went through and that the failed write did not
  // discard it.
  EXPECT_NE(*token, login.AccessToken);
  EXPECT_THAT(
      g.log_out.str(),
      HasSubstr(
          R"("msg":"The refreshed GitHub login could not be stored; log in again after this run","login":"github:source")"))
      << g.log_out.str();
  // The log may name the login and the error, but must not contain the token.
  EXPECT_THAT(g.log_out.str(), Not(HasSubstr(*token)));
}

}  // namespace
}  // namespace stw::githubauth
