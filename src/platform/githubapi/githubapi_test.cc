#include "platform/githubapi/githubapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::githubapi {
namespace {

using namespace std::chrono_literals;
using fakehub::FakeHub;
using fakehub::Fault;
using fakehub::RepoMeta;
using std::chrono::nanoseconds;

class GitHubAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.AddToken("tok", "octocat", 42);
    hub_.Start();
  }

  void AddRepos(const std::string& owner, int n, bool is_private = false) {
    for (int i = 0; i < n; ++i) {
      RepoMeta m;
      m.owner = owner;
      m.name = "r" + std::to_string(1000 + i);
      m.has_git = false;
      m.is_private = is_private;
      m.pushed_at = "2026-01-02T03:04:05Z";
      hub_.AddRepo(m);
    }
  }

  // A client whose waits only advance a fake clock, recorded in sleeps_.
  std::shared_ptr<Client> NewClient(std::string token = "tok", std::string base = "") {
    auto client =
        Client::New({.BaseURL = base.empty() ? hub_.URL() : base, .Token = std::move(token)});
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    (*client)->Clock = [this] { return now_; };
    (*client)->Sleep = [this](const Context& ctx, nanoseconds d) {
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      return !ctx.Done();
    };
    return *client;
  }

  size_t RequestsTo(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : hub_.Requests()) n += r.path.starts_with(prefix);
    return n;
  }

  stw::testing::TempDir dir_;
  FakeHub hub_{dir_.str()};
  TimePoint now_ = std::chrono::system_clock::now();
  std::vector<nanoseconds> sleeps_;
};

TEST_F(GitHubAPITest, ListsAllPagesWithTheAPIHeaders) {
  AddRepos("octo", 250);
  auto repos = NewClient()->ListRepositories(Background(), "/orgs/octo/repos", {{"type", {"all"}}});
  ASSERT_TRUE(repos.has_value()) << repos.error().Message();
  ASSERT_EQ(repos->size(), 250u);
  EXPECT_EQ((*repos)[0].FullName, "octo/r1000");
  EXPECT_EQ((*repos)[0].Owner.Type, "Organization");
  EXPECT_EQ((*repos)[0].PushedAt,
            TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) + 3h + 4min + 5s);
  const auto requests = hub_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/orgs/octo/repos?per_page=100&type=all");
  EXPECT_EQ(requests[0].authorization, "Bearer tok");
  EXPECT_TRUE(requests[2].path.find("page=3") != std::string::npos);

  hub_.ClearRequests();
  auto paged =
      NewClient("")->ListRepositories(Background(), "/orgs/octo/repos", {{"per_page", {"50"}}});
  ASSERT_TRUE(paged.has_value());
  EXPECT_EQ(paged->size(), 250u);
  EXPECT_EQ(hub_.Requests().size(), 5u);
  EXPECT_EQ(hub_.Requests()[0].authorization, "");
}

TEST_F(GitHubAPITest, SingleObjects) {
  AddRepos("octo", 1, true);
  auto client = NewClient();
  auto user = client->AuthenticatedUser(Background());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Login, "octocat");
  EXPECT_EQ(user->ID, 42);
  auto repo = client->GetRepository(Background(), "octo", "r1000");
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  EXPECT_TRUE(repo->Private);
  EXPECT_EQ(client->GetRepository(Background(), "", "x").error().Message(),
            "githubapi: owner and name are required");
  auto anonymous = NewClient("")->GetRepository(Background(), "octo", "r1000");
  EXPECT_TRUE(Is(anonymous.error(), ErrNotFound));
  EXPECT_EQ(RequestsTo("/repos/octo/r1000"), 2u);  // a 404 is not retried
  EXPECT_EQ(anonymous.error().Message(),
            "github: GET " + hub_.URL() + "/repos/octo/r1000: 404 Not Found: Not Found");

  hub_.AddInstallation({7, "octo", "Organization", {"octo/r1000"}});
  auto installations = client->UserInstallations(Background());
  ASSERT_TRUE(installations.has_value()) << installations.error().Message();
  ASSERT_EQ(installations->size(), 1u);
  EXPECT_EQ((*installations)[0].ID, 7);
  EXPECT_EQ((*installations)[0].Account.Login, "octo");
  auto granted =
      client->ListRepositories(Background(), Client::UserInstallationRepositoriesPath(7), {});
  ASSERT_TRUE(granted.has_value()) << granted.error().Message();
  EXPECT_EQ(granted->size(), 1u);
  EXPECT_TRUE(Is(NewClient("bad")->AuthenticatedUser(Background()).error(), ErrUnauthorized));
}

// A renamed or transferred repository answers 301 to its address by id:
// followed once, and only on the API's own scheme and host, so the token
// goes nowhere else.
TEST_F(GitHubAPITest, AMovedRepositoryIsFollowedOnceOnTheAPIHost) {
  AddRepos("octo", 1, true);
  hub_.MoveRepo("octo", "r1000", "acme", "renamed");
  auto client = NewClient();
  auto moved = client->GetRepository(Background(), "octo", "r1000");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->FullName, "acme/renamed");
  EXPECT_TRUE(moved->Private);
  std::vector<std::string> asked;
  for (const auto& r : hub_.Requests()) {
    asked.push_back(r.path);
    EXPECT_EQ(r.authorization, "Bearer tok") << r.path;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/repos/octo/r1000",
                                             "/repositories/" + std::to_string(moved->ID)}));

  stw::testing::TempDir other_dir;
  FakeHub other(other_dir.str());
  other.Start();
  const std::string port = hub_.URL().substr(hub_.URL().rfind(':'));
  const struct {
    std::string name, location, error;
  } refused[] = {
      {"another host", other.URL() + "/repositories/1",
       "githubapi: refusing the moved repository's address to http://127.0.0.1" +
           other.URL().substr(other.URL().rfind(':'))},
      {"another scheme", "https://127.0.0.1" + port + "/repositories/1",
       "githubapi: refusing the moved repository's address to https://127.0.0.1" + port},
      {"a second hop", "/repos/octo/hop",
       "github: GET " + hub_.URL() + "/repos/octo/hop: 301 Moved Permanently: Moved Permanently"},
      {"no address", "", "githubapi: GET /repos/octo/gone-none: answered 301 without a Location"},
  };
  for (const auto& c : refused) {
    hub_.ClearFaults();
    const std::string name = c.location.empty() ? "gone-none" : "gone";
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.location.empty()) headers.emplace_back("Location", c.location);
    hub_.AddFault("/repos/octo/" + name, Fault{301, headers, R"({"message":"Moved Permanently"})"});
    hub_.AddFault(
        "/repos/octo/hop",
        Fault{301, {{"Location", "/repositories/2"}}, R"({"message":"Moved Permanently"})"});
    auto answer = client->GetRepository(Background(), "octo", name);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().Message(), c.error) << c.name;
  }
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(RequestsTo("/repositories/"), 1u);
}

TEST_F(GitHubAPITest, RateLimitsAreWaitedOut) {
  AddRepos("octo", 1);
  const auto reset =
      std::chrono::duration_cast<std::chrono::seconds>((now_ + 30s).time_since_epoch()).count();
  hub_.AddFault("/orgs/octo", Fault{403,
                                    {{"X-RateLimit-Remaining", "0"},
                                     {"X-RateLimit-Reset", std::to_string(reset)}},
                                    R"({"message":"API rate limit exceeded"})",
                                    0ms,
                                    -1,
                                    1});
  auto repos = NewClient()->ListRepositories(Background(), "/orgs/octo/repos", {});
  ASSERT_TRUE(repos.has_value()) << repos.error().Message();
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_GT(sleeps_[0], 30s);
  EXPECT_LE(sleeps_[0], 31s);
}

// GitHub's secondary limit: the wait it names, or else at least a minute,
// longer each time it answers again.
TEST_F(GitHubAPITest, SecondaryLimitsAreWaitedOutLongerEachTime) {
  const std::string message =
      R"({"message":"You have exceeded a secondary rate limit. Please wait a few minutes before you try again."})";
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<nanoseconds> sleeps;
  } cases[] = {
      {{{"Retry-After", "7"}}, {7s, 7s, 7s}},
      {{}, {60s, 120s, 240s}},
  };
  for (const auto& c : cases) {
    hub_.ClearFaults();
    sleeps_.clear();
    hub_.AddFault("/user", Fault{403, c.headers, message, 0ms, -1, 3});
    auto user = NewClient()->AuthenticatedUser(Background());
    ASSERT_TRUE(user.has_value()) << user.error().Message();
    EXPECT_EQ(user->Login, "octocat");
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

// However many callers, a token has no more requests in flight than the
// pacer's bound, so GitHub's limit on concurrent requests never answers.
TEST_F(GitHubAPITest, APacerBoundsEachTokensRequestsInFlight) {
  hub_.AddToken("other", "octo", 7);
  hub_.SetLatency(5ms);
  hub_.SetSecondaryLimit(2, 1s);
  const auto pace = std::make_shared<Pacer>(PaceLimits{.MaxInFlight = 2});
  std::vector<std::shared_ptr<Client>> clients;
  for (const char* token : {"tok", "tok", "other"}) {
    clients.push_back(*Client::New({.BaseURL = hub_.URL(), .Token = token, .Pace = pace}));
  }
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 12; ++i) {
      callers.emplace_back([&, i] {
        for (int k = 0; k < 4; ++k)
          answered += clients[static_cast<size_t>(i) % clients.size()]
                          ->AuthenticatedUser(Background())
                          .has_value();
      });
    }
  }
  EXPECT_EQ(answered.load(), 48);
  EXPECT_EQ(hub_.SecondaryLimited(), 0);
  EXPECT_LE(hub_.MaxInFlight(), 2);
}

// No more requests of a token start in any minute than the pace allows;
// another token's are not held back.
TEST(PacerTest, KeepsToThePerMinutePace) {
  Pacer pacer(PaceLimits{.PerMinute = 3});
  Context::Clock::time_point now{};
  std::vector<nanoseconds> sleeps;
  pacer.Clock = [&now] { return now; };
  pacer.Sleep = [&](const Context&, nanoseconds d) {
    sleeps.push_back(d);
    now += std::chrono::duration_cast<Context::Clock::duration>(d);
    return true;
  };
  const auto send = [&pacer](const std::string& token) {
    EXPECT_TRUE(pacer.Acquire(Background(), token).has_value());
  };
  for (int i = 0; i < 3; ++i) {
    send("a");
    now += 10s;
  }
  send("b");
  EXPECT_TRUE(sleeps.empty());
  send("a");  // the first started 30 s ago
  EXPECT_EQ(sleeps, std::vector<nanoseconds>{30s});
  send("a");  // the second started 50 s ago
  EXPECT_EQ(sleeps, (std::vector<nanoseconds>{30s, 10s}));
}

TEST_F(GitHubAPITest, PlainForbiddenFailsAtOnce) {
  hub_.AddFault("/orgs/octo",
                Fault{403, {}, R"({"message":"Resource not accessible"})", 0ms, -1, -1});
  auto repos = NewClient()->ListRepositories(Background(), "/orgs/octo/repos", {});
  ASSERT_FALSE(repos.has_value());
  EXPECT_TRUE(Is(repos.error(), ErrForbidden));
  EXPECT_FALSE(Is(repos.error(), ErrRateLimited));
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(RequestsTo("/orgs/octo"), 1u);
}

TEST_F(GitHubAPITest, LongRateLimitPausesTheWholeClient) {
  hub_.AddFault("/orgs/octo", Fault{429, {{"Retry-After", "600"}}, "{}", 0ms, -1, 1});
  auto client = NewClient();
  auto first = client->ListRepositories(Background(), "/orgs/octo/repos", {});
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(Is(first.error(), ErrRateLimited));
  EXPECT_EQ(first.error().Message(),
            "github: GET " + hub_.URL() +
                "/orgs/octo/repos?per_page=100: 429 Too Many Requests (retry after 10m0s)");
  auto second = client->GetRepository(Background(), "octo", "r1000");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "githubapi: GET " + hub_.URL() +
                "/repos/octo/r1000: github: rate limited: requests are paused for another 10m0s");
  EXPECT_EQ(hub_.Requests().size(), 1u);
  now_ += 601s;
  EXPECT_TRUE(Is(client->GetRepository(Background(), "octo", "r1000").error(), ErrNotFound));
}

TEST_F(GitHubAPITest, ServerErrorsAreRetriedTwice) {
  AddRepos("octo", 1);
  hub_.AddFault("/orgs/octo", Fault{502, {}, "", 0ms, -1, 2});
  ASSERT_TRUE(NewClient()->ListRepositories(Background(), "/orgs/octo/repos", {}).has_value());
  EXPECT_EQ(sleeps_, (std::vector<nanoseconds>{1s, 2s}));

  hub_.ClearFaults();
  hub_.ClearRequests();
  hub_.AddFault("/orgs/octo", Fault{502, {}, "", 0ms, -1, 3});
  auto failed = NewClient()->ListRepositories(Background(), "/orgs/octo/repos", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(As<APIError>(failed.error())->StatusCode, 502);
  EXPECT_EQ(hub_.Requests().size(), 3u);

  hub_.ClearFaults();
  hub_.ClearRequests();
  hub_.AddFault("/orgs/octo", Fault{501, {}, "", 0ms, -1, 1});
  EXPECT_FALSE(NewClient()->ListRepositories(Background(), "/orgs/octo/repos", {}).has_value());
  EXPECT_EQ(hub_.Requests().size(), 1u);
}

TEST_F(GitHubAPITest, ConnectionFailuresAreTransportErrors) {
  auto client = NewClient("tok", "http://127.0.0.1:1");
  auto repos = client->ListRepositories(Background(), "/orgs/octo/repos", {});
  ASSERT_FALSE(repos.has_value());
  EXPECT_NE(As<TransportError>(repos.error()), nullptr);
  EXPECT_TRUE(repos.error().Message().starts_with(
      "githubapi: GET http://127.0.0.1:1/orgs/octo/repos?per_page=100: "));
  EXPECT_EQ(sleeps_, (std::vector<nanoseconds>{1s, 2s}));
}

TEST_F(GitHubAPITest, BodySizeIsCapped) {
  hub_.AddFault("/orgs/exact", Fault{200, {}, "", 0ms, kMaxBody, -1});
  hub_.AddFault("/orgs/over", Fault{200, {}, "", 0ms, kMaxBody + 1, -1});
  auto client = NewClient();
  auto exact = client->ListRepositories(Background(), "/orgs/exact/repos", {});
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_TRUE(exact->empty());
  auto over = client->ListRepositories(Background(), "/orgs/over/repos", {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(),
            "githubapi: GET " + hub_.URL() +
                "/orgs/over/repos?per_page=100: response larger than 16777216 bytes");
  EXPECT_EQ(RequestsTo("/orgs/over"), 1u);
}

TEST_F(GitHubAPITest, PaginationGuards) {
  auto client = NewClient();
  hub_.AddFault("/orgs/away",
                Fault{200,
                      {{"Link", "<https://evil.example.com/orgs/away/repos?page=2>; rel=\"next\""}},
                      "[]",
                      0ms,
                      -1,
                      -1});
  EXPECT_EQ(client->ListRepositories(Background(), "/orgs/away/repos", {}).error().Message(),
            "githubapi: refusing pagination link to https://evil.example.com");
  hub_.AddFault(
      "/orgs/loop",
      Fault{200, {{"Link", "</orgs/loop/repos?per_page=100>; rel=next"}}, "[]", 0ms, -1, -1});
  EXPECT_EQ(client->ListRepositories(Background(), "/orgs/loop/repos", {}).error().Message(),
            "githubapi: pagination loop at " + hub_.URL() + "/orgs/loop/repos?per_page=100");
  EXPECT_EQ(client->ListRepositories(Background(), "/orgs/x/repos?type=all", {}).error().Message(),
            R"(githubapi: pass query parameters in query, not in path "/orgs/x/repos?type=all")");
  hub_.AddFault("/orgs/broken", Fault{200, {}, "[{\"id\": \"seven\"}]", 0ms, -1, -1});
  EXPECT_TRUE(
      client->ListRepositories(Background(), "/orgs/broken/repos", {})
          .error()
          .Message()
          .starts_with("githubapi: decode " + hub_.URL() + "/orgs/broken/repos?per_page=100: "));
  hub_.AddFault("/user/installations", Fault{200, {}, "{\"total\": 0}", 0ms, -1, -1});
  EXPECT_EQ(client->UserInstallations(Background()).error().Message(),
            "githubapi: decode " + hub_.URL() +
                "/user/installations?per_page=100: response object has no \"installations\" array");
}

TEST_F(GitHubAPITest, MoreThanAThousandPagesIsRefused) {
  AddRepos("many", 1001);
  auto repos =
      NewClient()->ListRepositories(Background(), "/orgs/many/repos", {{"per_page", {"1"}}});
  ASSERT_FALSE(repos.has_value());
  EXPECT_EQ(repos.error().Message(), "githubapi: /orgs/many/repos has more than 1000 pages");
  EXPECT_EQ(hub_.Requests().size(), 1000u);
}

TEST_F(GitHubAPITest, TokenSourceAndBaseURL) {
  Options options{.BaseURL = hub_.URL(), .Source = [](const Context&) -> Result<std::string> {
                    return Fail(Errorf("no login"));
                  }};
  auto client = Client::New(options);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->AuthenticatedUser(Background()).error().Message(),
            "githubapi: get token: no login");
  EXPECT_TRUE(hub_.Requests().empty());
  EXPECT_EQ(Client::New({.BaseURL = "ftp://x"}).error().Message(),
            R"(githubapi: invalid base URL "ftp://x")");
  EXPECT_EQ(Client::New({.BaseURL = "https://u:secret@"}).error().Message(),
            R"(githubapi: invalid base URL "https://u:xxxxx@")");

  // A base with a path keeps it; secrets in it are masked in messages.
  auto sub = NewClient("tok", "http://user:pw@127.0.0.1:1/api/v3/");
  auto err = sub->GetRepository(Background(), "o", "r").error().Message();
  EXPECT_TRUE(err.starts_with("githubapi: GET http://user:xxxxx@127.0.0.1:1/api/v3/repos/o/r: "))
      << err;
}

TEST(NextLinkTest, FindsTheNextEntry) {
  struct Case {
    const char* header;
    const char* want;
  };
  const Case cases[] = {
      {R"(<https://a/x?page=2>; rel="next", <https://a/x?page=9>; rel="last")",
       "https://a/x?page=2"},
      {R"(<https://a/x?page=1>; rel="prev", <https://a/x?page=3>; REL = "Next")",
       "https://a/x?page=3"},
      {R"(<https://a/x?page=4>; rel="next last")", "https://a/x?page=4"},
      {R"(https://a/x?page=2; rel="next")", ""},
      {R"(<https://a/x?page=2>; rel="nextpage")", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NextLink(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace stw::githubapi

namespace stw::githubapi {
namespace {

TEST(DecodeTest, RepositoryListingsKeepOnlyWhatTheWorkerReads) {
  const char* body = R"([
    {"id": 7, "full_name": "Octo/Tools", "name": "Tools", "owner": {"login": "Octo", "type": "Organization", "id": 1},
     "private": true, "visibility": "private", "fork": false, "archived": null, "disabled": true, "has_wiki": true, "size": 2048,
     "default_branch": "main", "pushed_at": "2026-01-02T03:04:05Z", "clone_url": "https://x/o/t.git",
     "ssh_url": "git@x:o/t.git", "html_url": "https://x/o/t",
     "permissions": {"owner": {"login": "not-the-owner"}, "admin": true}, "topics": ["a", "b"],
     "template_repository": {"full_name": "other/template", "owner": {"login": "other"}}},
    {"full_name": "a/b", "pushed_at": null}
  ])";
  std::vector<Repository> repos;
  const Status decoded = AppendRepositoryList(body, repos);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  ASSERT_EQ(repos.size(), 2u);
  const Repository& r = repos[0];
  EXPECT_EQ(r.ID, 7);
  EXPECT_EQ(r.FullName, "Octo/Tools");
  EXPECT_EQ(r.Owner, (Owner{"Octo", "Organization"}));
  EXPECT_TRUE(r.Private && r.Disabled && !r.Archived && r.HasWiki);
  EXPECT_FALSE(repos[1].HasWiki);
  EXPECT_EQ(r.Size, 2048);
  EXPECT_EQ(r.SSHURL, "git@x:o/t.git");
  EXPECT_TRUE(r.PushedAt.has_value());
  EXPECT_FALSE(repos[1].PushedAt.has_value());

  // A page is appended after the earlier ones.
  ASSERT_TRUE(
      AppendRepositoryList(R"({"total_count": 1, "repositories": [{"full_name": "i/j"}]})", repos));
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(repos[2].FullName, "i/j");

  struct Case {
    const char* body;
    const char* message;
  };
  const Case bad[] = {
      {R"({"total_count": 0})", R"(response object has no "repositories" array)"},
      {R"([1])", "a repository is not a JSON object"},
      {R"([[]])", "a repository is not a JSON object"},
      {R"([{"id": "seven"}])", R"(repository field "id" must be a whole number)"},
      {R"([{"pushed_at": "yesterday"}])", R"(parse time "yesterday": not an RFC 3339 time)"},
      {R"("text")", "expected a JSON array of repositories"},
      {R"([{"id": 7, "full_name": "a/b")", "unexpected end of JSON input"},
      {R"([{"id": x}])", "invalid character 'x' at byte 9 of the JSON input"},
  };
  for (const auto& c : bad) {
    const Status got = AppendRepositoryList(c.body, repos);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Message(), c.message) << c.body;
    // A failed page adds nothing, not even the entries before the fault.
    EXPECT_EQ(repos.size(), 3u) << c.body;
  }
  EXPECT_FALSE(AppendRepositoryList("[{", repos).has_value());

  // The other decoders word the JSON library's errors the same way.
  EXPECT_EQ(DecodeRepository(R"({"full_name": )").error().Message(),
            "unexpected end of JSON input");
  EXPECT_EQ(DecodeUser("{x").error().Message(),
            "invalid character 'x' at byte 2 of the JSON input");
  EXPECT_EQ(DecodeRepository(R"({"full_name": 7})").error().Message(),
            R"(repository field "full_name" must be a string)");
  EXPECT_EQ(DecodeInstallations("").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeInstallations(R"({"installations": [{"id": "one"}]})").error().Message(),
            R"(member "id": type must be number, but is string)");
}

}  // namespace
}  // namespace stw::githubapi
