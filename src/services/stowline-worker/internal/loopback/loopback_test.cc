/*
 * Runs a real server on a port the system picks and sends it requests with chosen Host headers,
 * checking which ones reach the handler and that closing ends the service.
 */
#include "services/stowline-worker/internal/loopback/loopback.h"

#include <gtest/gtest.h>

#include "platform/httpclient/httpclient.h"

namespace stw::loopback {
namespace {

Result<http::Response> Get(const std::string& url, const std::string& host) {
  http::Request request;
  request.url = url;
  // An empty host leaves the header to the client.
  if (!host.empty()) request.headers = {{"Host", host}};
  // Connects directly, so that a configured proxy cannot answer in the server's place.
  return http::NewClient({.use_proxy = false})->Do(Background(), request);
}

TEST(LoopbackTest, OnlyRequestsNamingTheLoopbackAddressAndPortAreServed) {
  auto server = Server::Listen([](const Request& req, Response& res) {
    // Sets only the body: the 200 and the two headers checked below come from the server's
    // defaults.
    res.body = "hello " + req.path + " " + req.Param("who");
  });
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string port = std::to_string((*server)->Port());
  const std::string url = (*server)->URL("127.0.0.1", "/page?who=me");
  EXPECT_EQ(url, "http://127.0.0.1:" + port + "/page?who=me");
  EXPECT_EQ((*server)->URL("::1", "/"), "http://[::1]:" + port + "/");

  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    auto answer = Get(url, host);
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->status, 200) << host;
    EXPECT_EQ(answer->body, "hello /page me");
    EXPECT_EQ(answer->Get("Cache-Control"), "no-store");
    EXPECT_EQ(answer->Get("Referrer-Policy"), "no-referrer");
  }
  // A name of another site that resolves here, or another port.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1",
                                                          "127.0.0.1:1", "LOCALHOST:" + port}) {
    // The match is exact text, so a missing port, port 1 or capitals fail it; the body shows that
    // the handler did not run.
    auto answer = Get(url, host);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 403) << host;
    EXPECT_EQ(answer->body, "forbidden");
  }

  (*server)->Close();
  EXPECT_FALSE(Get(url, "").has_value());  // the port is closed
}

}  // namespace
}  // namespace stw::loopback
