/*
 * Exercises the HTTP client against local servers: streamed bodies, time-outs, cancellation and
 * connection reuse. The stream tests script a delay or a body size per path on a fake hub, then
 * check what the client returns and how soon. The last test counts client ports on a scripted
 * server instead.
 */
#include "platform/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::http {
namespace {

using namespace std::chrono_literals;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { hub_.Start(); }
  stw::testing::TempDir dir_;
  // Declared after dir_ because its initialiser uses the directory; it is also destroyed first.
  fakehub::FakeHub hub_{dir_.str()};
};

TEST_F(StreamTest, ABodyIsReadPieceByPieceWhileItArrives) {
  // 5242887 bytes, not a multiple of the 1000-byte buffer, so at least one read must come back
  // partly filled.
  constexpr int64_t kSize = 5 * 1024 * 1024 + 7;
  hub_.AddFault("/big", {.status = 200, .body_size = kSize});
  // Zero lifts the 30 s limit on the whole request, so a slow machine cannot cut the download
  // short.
  auto client = NewClient({.timeout = 0ms});
  auto opened = client->Open(Background(), {.url = hub_.URL() + "/big"});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->Get("content-type"), "application/json");
  int64_t total = 0;
  std::string head, tail;
  char buf[1000];
  for (;;) {
    auto n = opened->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    if (head.empty()) head.assign(buf, std::min<size_t>(*n, 1));
    // Overwritten on each pass, so after the loop it holds the last piece and its final byte ends
    // the body.
    tail.assign(buf, *n);
    total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(head, "[");
  EXPECT_EQ(tail.back(), ']');
}

TEST_F(StreamTest, AnswersThatAreLateOrCancelledFail) {
  hub_.AddFault("/slow", {.status = 200, .body = "[]", .delay = 3s});
  Options options;
  // Far below the 3 s delay, while the whole-request limit stays at 30 s, so only the wait for
  // headers can run out.
  options.response_header_timeout = 300ms;
  auto client = NewClient(options);
  // Cut off by its own time-out, not answered late.
  auto late = client->Do(Background(), {.url = hub_.URL() + "/slow"});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "timeout awaiting response headers");

  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  // This client has no header time-out; the 200 ms context is what ends the request, hence the
  // different error.
  auto cancelled = NewClient()->Open(ctx, {.url = hub_.URL() + "/slow"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrDeadlineExceeded)) << cancelled.error().Message();
}

// A request waiting for its answer ends the moment its context is
// cancelled, also on a kept connection, where libcurl would notice only at
// its next progress call a second later.
TEST_F(StreamTest, ACancelledRequestEndsAtOnce) {
  hub_.AddFault("/slow", {.status = 200, .body = "[]", .delay = 2s});
  auto client = NewClient();
  // Leaves an idle connection behind for the POST below to reuse; any status will do here.
  ASSERT_TRUE(client->Do(Background(), {.url = hub_.URL() + "/quick"}).has_value());
  auto [ctx, cancel] = WithCancel(Background());
  // Declared after cancel, which it holds by reference, so it is joined before cancel goes away.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = client->Do(ctx, {.method = "POST", .url = hub_.URL() + "/slow", .body = "{}"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Message();
  // The cancel comes about 100 ms in; 600 ms leaves room for scheduling yet stays below both the
  // one-second progress call and the 2 s answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
}

// Concurrent requests of one client keep their connections for the next
// ones: none is closed while fewer than the idle limit wait.
TEST(ClientTest, ConcurrentRequestsKeepTheirConnections) {
  stw::testing::ScriptedServer server;
  server.Script("/page", {{200, "[]", {}}});
  auto client = NewClient();
  constexpr size_t kThreads = 6;
  constexpr size_t kEach = 30;
  {
    // Leaving this block joins the threads, so all requests are over before the server's record is
    // read.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&client, &server] {
        for (size_t i = 0; i < kEach; ++i) {
          auto answer = client->Do(Background(), {.url = server.URL() + "/page"});
          ASSERT_TRUE(answer.has_value()) << answer.error().Message();
          EXPECT_EQ(answer->status, 200);
        }
      });
    }
  }
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), kThreads * kEach);
  std::set<int> connections;
  // Each new connection would normally show another client port. With 6 threads at most 6 requests
  // run at once, under the default idle limit of 10, so the 180 requests should need no more than
  // 6 ports.
  for (const auto& request : seen) connections.insert(request.remote_port);
  EXPECT_LE(connections.size(), kThreads);
}

}  // namespace
}  // namespace stw::http
