#include "services/stowline-worker/controlclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/stowline-worker/controlclient/link.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_server.h"

namespace stw::controlclient {
namespace {

using namespace std::chrono_literals;

using Answer = stw::testing::ScriptedAnswer;
using Seen = stw::testing::SeenRequest;
using Scripted = stw::testing::ScriptedServer;
using stw::testing::FakeClock;

// A client with the default pauses, or with backoff (and 80 times it at
// most) when given, pausing on clock when given.
std::shared_ptr<const Client> MakeClient(const std::string& url, std::string token = "tok",
                                         std::chrono::nanoseconds backoff = 0s,
                                         std::shared_ptr<const Clock> clock = nullptr) {
  ClientOptions options{.Address = url, .Token = std::move(token), .Clock = std::move(clock)};
  if (backoff > 0s) {
    options.Backoff = backoff;
    options.MaxBackoff = 80 * backoff;
  }
  auto client = Client::New(std::move(options));
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return *client;
}

TEST(ClientTest, RequestsCarryTheTokenAndTheirJSON) {
  Scripted cp;
  cp.Script("/v1/runs", {{200, R"({"run_id": 7})"}});
  auto client = MakeClient(cp.URL() + "/", "stwagnt_x");
  EXPECT_EQ(client->BaseURL(), cp.URL());
  const JSON in = {{"full", true}, {"note", "<&>"}};
  JSON out;
  ASSERT_TRUE(
      client->Send(Background(), "POST", "/v1/runs", &in, &out, {.Key = "k-1"}).has_value());
  EXPECT_EQ(out["run_id"], 7);
  Seen seen = cp.Requests().at(0);
  EXPECT_EQ(seen.body, R"({"full":true,"note":"<&>"})");
  EXPECT_EQ(seen.headers["Authorization"], "Bearer stwagnt_x");
  EXPECT_EQ(seen.headers["Content-Type"], "application/json");
  EXPECT_EQ(seen.headers["Accept"], "application/json");
  EXPECT_EQ(seen.headers["User-Agent"], "stowline-worker");
  EXPECT_EQ(seen.headers["Idempotency-Key"], "k-1");

  // A text that is not UTF-8 is refused before anything is sent.
  const size_t sent_before = cp.Requests().size();
  const JSON bad = {{"host", "caf\xe9"}};
  const Status encoded = client->Send(Background(), "POST", "/v1/runs", &bad, nullptr, {});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_TRUE(encoded.error().Message().starts_with("controlplane: encode POST /v1/runs: "))
      << encoded.error().Message();
  EXPECT_EQ(cp.Requests().size(), sent_before);

  EXPECT_EQ(Client::New({.Address = cp.URL(), .Token = "a b"}).error().Message(),
            "controlplane: the agent token contains spaces or control characters");
  EXPECT_EQ(
      Client::New({.Address = "http://example.com"}).error().Message(),
      "the control plane address http://example.com uses plain http, which is allowed only for localhost, 127.0.0.1 and [::1]; use https");
}

TEST(ClientTest, OnlyWhatIsSafeIsRetried) {
  Scripted cp;
  cp.Script("/p", {{503, R"({"code":"DOWN"})"}});
  // Every pause moves this clock by its length at once: the budget is
  // counted in pauses alone.
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kAdvancesOnWait);
  auto client = MakeClient(cp.URL(), "tok", 5ms, clock);
  struct Case {
    const char* name;
    Policy policy;
    size_t attempts;
  };
  const Case cases[] = {
      {"not idempotent, a 503", {}, 1},
      {"idempotent without a budget", {.Idempotent = true}, 2},
  };
  for (const auto& c : cases) {
    const size_t before = cp.Requests().size();
    const Status sent = client->Send(Background(), "POST", "/p", nullptr, nullptr, c.policy);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Message(), "controlplane: HTTP 503 DOWN") << c.name;
    EXPECT_EQ(cp.Requests().size() - before, c.attempts) << c.name;
  }
  using Pauses = std::vector<std::chrono::nanoseconds>;
  EXPECT_EQ(clock->Waits(), Pauses{5ms});  // the second attempt of the idempotent call
  // With a budget: pauses of 5, 10, 20, 40, 80 ms, doubling, and none that
  // would end past the budget (155 ms in, the next 160 ms would).
  const size_t before = cp.Requests().size();
  ASSERT_FALSE(client
                   ->Send(Background(), "POST", "/p", nullptr, nullptr,
                          {.Idempotent = true, .Budget = 200ms})
                   .has_value());
  EXPECT_EQ(cp.Requests().size() - before, 6u);
  EXPECT_EQ(clock->Waits(), (Pauses{5ms, 5ms, 10ms, 20ms, 40ms, 80ms}));
  // Retry-After (120 s, capped at 60) makes a pause past a 20-second budget:
  // none is made.
  cp.Script("/later", {{503, "{}", {{"Retry-After", "120"}}}});
  const size_t before_later = cp.Requests().size();
  const Status later = client->Send(Background(), "GET", "/later", nullptr, nullptr,
                                    {.Idempotent = true, .Budget = 20s});
  EXPECT_EQ(cp.Requests().size() - before_later, 1u);
  EXPECT_EQ(clock->Waits().size(), 6u);
  EXPECT_EQ(As<Error>(later.error())->RetryAfter, 60s);
  EXPECT_EQ(later.error().Message(), "controlplane: HTTP 503: Service Unavailable");

  // A refused connection never reached the server: tried twice, 500 ms apart.
  int free_port = 0;
  {
    // A port that was free a moment ago: bound, then closed.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    free_port = ntohs(address.sin_port);
    close(probe);
  }
  auto refused_clock = std::make_shared<FakeClock>(FakeClock::Mode::kAdvancesOnWait);
  auto refused_client =
      MakeClient("http://127.0.0.1:" + std::to_string(free_port), "tok", 0s, refused_clock);
  const Status refused =
      refused_client->Send(Background(), "POST", "/v1/runs", nullptr, nullptr, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Unsent(refused.error())) << refused.error().Message();
  EXPECT_EQ(refused_clock->Waits(), Pauses{500ms});
  EXPECT_TRUE(refused.error().Message().starts_with("controlplane: POST /v1/runs: "));
}

TEST(ClientTest, ErrorAnswersInEveryEnvelope) {
  struct Case {
    Answer answer;
    std::string code, message, holder, text;
  };
  const Case cases[] = {
      {{400, R"({"error":"slow_down"})"}, "slow_down", "", "", "controlplane: HTTP 400 slow_down"},
      {{409,
        R"({"error":{"code":"LEASE_HELD","message":"the lease is held","details":{"holder":"host-b\u0007"}}})"},
       "LEASE_HELD",
       "the lease is held",
       "host-b",
       "controlplane: HTTP 409 LEASE_HELD: the lease is held"},
      {{409, R"({"code":"RUN_NOT_HELD","message":"RUN_NOT_HELD"})"},
       "RUN_NOT_HELD",
       "RUN_NOT_HELD",
       "",
       "controlplane: HTTP 409 RUN_NOT_HELD"},
      {{502, "<html>bad gateway</html>"},
       "",
       "Bad Gateway",
       "",
       "controlplane: HTTP 502: Bad Gateway"},
      {{302, "", {{"Location", "https://elsewhere.example/"}}},
       "",
       "Found",
       "",
       "controlplane: HTTP 302: Found"},
  };
  for (const auto& c : cases) {
    Scripted cp;
    cp.Script("/e", {c.answer});
    const Status sent =
        MakeClient(cp.URL())->Send(Background(), "POST", "/e", nullptr, nullptr, {});
    ASSERT_FALSE(sent.has_value());
    const auto* e = As<Error>(sent.error());
    ASSERT_NE(e, nullptr) << sent.error().Message();
    EXPECT_EQ(e->Status, c.answer.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Holder, c.holder);
    EXPECT_EQ(sent.error().Message(), c.text);
    EXPECT_EQ(cp.Requests().size(), 1u);  // no redirect followed, nothing repeated
  }
}

TEST(ClientTest, AnswersThatCannotBeUsed) {
  Scripted cp;
  cp.Script("/big", {{200, "[\"" + std::string(1 << 20, 'x') + "\"]"}});
  cp.Script("/text", {{200, "not json"}});
  cp.Script("/empty", {{200, ""}});
  auto client = MakeClient(cp.URL(), "tok", 5ms);
  JSON out;
  const Policy retry{.Idempotent = true, .Budget = 1s};
  const Status big = client->Send(Background(), "GET", "/big", nullptr, &out, retry);
  EXPECT_TRUE(Is(big.error(), ErrUnexpectedAnswer));
  EXPECT_EQ(big.error().Message(),
            "controlplane: unexpected answer: GET /big: the answer is larger than 1048576 bytes");
  for (const char* path : {"/text", "/empty"}) {
    const Status bad = client->Send(Background(), "GET", path, nullptr, &out, retry);
    EXPECT_EQ(bad.error().Message(), std::string("controlplane: unexpected answer: GET ") + path +
                                         ": the answer is not the expected JSON");
  }
  EXPECT_EQ(cp.Requests().size(), 3u);  // never retried
  EXPECT_FALSE(Temporary(big.error()));
  EXPECT_FALSE(Temporary(stw::Error(ErrCanceled)));
  EXPECT_TRUE(Temporary(Errorf("connection reset")));
}

TEST(ClientTest, ConditionalGetsAndEntityTags) {
  Scripted cp;
  cp.Script("/v1/schedule", {{200, R"({"slot": 1})", {{"ETag", "\"v1\""}}},
                             {304, "", {{"ETag", "\"v1\""}}},
                             {200, "{}", {{"ETag", std::string(257, 'a')}}},
                             {200, "{}", {{"ETag", "\"a b\""}}},
                             {304, ""}});
  auto client = MakeClient(cp.URL());
  JSON out;
  auto first = client->GetConditional(Background(), "/v1/schedule", "", &out, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ETag, "\"v1\"");
  EXPECT_FALSE(first->NotModified);
  auto second = client->GetConditional(Background(), "/v1/schedule", "\"v1\"", &out, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->NotModified);
  EXPECT_EQ(cp.Requests().back().headers["If-None-Match"], "\"v1\"");
  EXPECT_EQ(client->GetConditional(Background(), "/v1/schedule", "", &out, {})->ETag, "");
  EXPECT_EQ(client->GetConditional(Background(), "/v1/schedule", "", &out, {})->ETag, "");
  // A 304 to a GET that sent no tag is an error.
  auto stray = client->GetConditional(Background(), "/v1/schedule", "", &out, {});
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(As<Error>(stray.error())->Status, 304);
}

JSON LinkAnswer(std::string user_code = "ABCD-1234", std::string uri = "https://cp.example/link") {
  return {{"device_code", "dev-1"},  {"user_code", user_code},
          {"verification_uri", uri}, {"verification_uri_complete", "javascript:alert(1)"},
          {"expires_in", 600},       {"interval", 0}};
}

TEST(LinkTest, TheStartOfALinkIsCheckedBeforeItIsShown) {
  struct Case {
    JSON answer;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {LinkAnswer(), ""},
      {LinkAnswer("abcd"),
       "controlplane: unexpected answer: the link answer has no valid user_code"},
      {LinkAnswer("ABCD-1234", "http://cp.example/link"),
       "controlplane: unexpected answer: verification_uri: not https"},
      {LinkAnswer("ABCD-1234", "https://cp.example/\x1b[2J"),
       "controlplane: unexpected answer: verification_uri: not a printable URL"},
      {LinkAnswer("ABCD-1234", "https://user@cp.example/"),
       "controlplane: unexpected answer: verification_uri: not an absolute URL"},
      {JSON{{"user_code", "AB-CD"}},
       "controlplane: unexpected answer: the link answer has no valid device_code"},
  };
  for (const auto& c : cases) {
    Scripted cp;
    cp.Script("/v1/agent/link", {{200, c.answer.dump()}});
    auto start = StartLink(Background(), *MakeClient(cp.URL(), ""), "laptop", "host-1", "1.0");
    if (c.error.empty()) {
      ASSERT_TRUE(start.has_value()) << start.error().Message();
      EXPECT_EQ(start->UserCode, "ABCD-1234");
      EXPECT_EQ(start->VerificationURIComplete, "");  // not a page: dropped
      EXPECT_EQ(cp.Requests().at(0).body,
                R"({"hostname":"host-1","name":"laptop","version":"1.0"})");
      EXPECT_EQ(cp.Requests().at(0).headers.count("Authorization"), 0u);
    } else {
      ASSERT_FALSE(start.has_value());
      EXPECT_EQ(start.error().Message(), c.error);
      EXPECT_TRUE(Is(start.error(), ErrUnexpectedAnswer));
    }
  }
}

TEST(LinkTest, WaitingForApproval) {
  const std::string token = "stwagnt_" + std::string(43, 'A');
  const Answer approved{200, JSON{{"agent_token", token},
                                  {"agent_id", 5},
                                  {"account", {{"id", 9}, {"login", "octo\x01"}}},
                                  {"control_plane", "https://cp.example"}}
                                 .dump()};
  const Answer pending{400, R"({"error":"authorization_pending"})"};
  const Answer slow{400, R"({"error":"slow_down"})"};
  const Answer bad_gateway{502, "down"};
  const Answer full{409, R"({"code":"TOO_MANY_AGENTS","message":"3 of 3 agents"})"};
  struct Case {
    const char* name;
    std::deque<Answer> answers;
    std::vector<std::chrono::nanoseconds> waits;
    std::string error;  // empty: linked
  };
  const Case cases[] = {
      {"interval 0 polls every 5 seconds", {pending, approved}, {5s, 5s}, ""},
      {"slow_down adds 5 seconds", {slow, approved}, {5s, 10s}, ""},
      {"two 502 then pending keep waiting",
       {bad_gateway, bad_gateway, pending, approved},
       {5s, 5s, 5s, 5s},
       ""},
      {"three 502 in a row end it",
       {bad_gateway, bad_gateway, bad_gateway},
       {5s, 5s, 5s},
       "controlplane: HTTP 502: Bad Gateway"},
      {"denied",
       {{400, R"({"error":"access_denied"})"}},
       {5s},
       "the link request was denied in the dashboard"},
      {"no room, then expiry",
       {full, full, {400, R"({"error":"expired_token"})"}},
       {5s, 5s, 5s},
       "the account has no room for another agent: revoke one on Settings > Agents, then run link again"},
      {"expiry",
       {pending, {400, R"({"error":"expired_token"})"}},
       {5s, 5s},
       "the link code expired before it was approved; run link again"},
      {"a personal token is not an agent's",
       {{200, JSON{{"agent_token", "stwpers_" + std::string(43, 'A')}}.dump()}},
       {5s},
       "controlplane: unexpected answer: the approved link has no valid agent token"},
  };
  for (const auto& c : cases) {
    Scripted cp;
    cp.Script("/v1/agent/link/token", c.answers);
    std::vector<std::chrono::nanoseconds> waits;
    std::vector<std::string> told;
    LinkStart start;
    start.DeviceCode = "dev-1";
    start.ExpiresIn = 600;
    auto link = WaitForLink(
        Background(), *MakeClient(cp.URL(), ""), start,
        [&waits](const Context&, std::chrono::nanoseconds d) -> Status {
          waits.push_back(d);
          return Ok();
        },
        [&told](const std::string& message) { told.push_back(message); });
    EXPECT_EQ(waits, c.waits) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(link.has_value()) << c.name << ": " << link.error().Message();
      EXPECT_EQ(link->AgentToken, token);
      EXPECT_EQ(link->AccountLogin, "octo");
      EXPECT_EQ(link->AgentID, 5);
    } else {
      ASSERT_FALSE(link.has_value()) << c.name;
      EXPECT_EQ(link.error().Message(), c.error) << c.name;
    }
    if (std::string(c.name) == "no room, then expiry") {
      EXPECT_EQ(told, std::vector<std::string>{"3 of 3 agents"});
    }
  }
}

}  // namespace
}  // namespace stw::controlclient
