#include "platform/loopback/loopback.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files/fd.h"
#include "platform/httpclient/httpclient.h"

namespace stw::loopback {
namespace {

Result<http::Response> Get(const std::string& url, const std::string& host) {
  http::Request request;
  request.url = url;
  if (!host.empty()) request.headers = {{"Host", host}};
  return http::NewClient({.use_proxy = false})->Do(Background(), request);
}

TEST(LoopbackTest, OnlyRequestsNamingTheLoopbackAddressAndPortAreServed) {
  auto server = Server::Listen([](const Request& req, Response& res) {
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
    auto answer = Get(url, host);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 403) << host;
    EXPECT_EQ(answer->body, "forbidden");
  }

  (*server)->Close();
  EXPECT_FALSE(Get(url, "").has_value());  // the port is closed
}

// A connection to 127.0.0.1:port that sends text as it is.
files::UniqueFd Connect(int port, std::string_view text = "") {
  files::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (!text.empty()) {
    EXPECT_TRUE(files::WriteAll(fd.get(), text, "socket").has_value());
  }
  return fd;
}

// Everything the server sends until it closes the connection (it serves one
// request per connection).
std::string Answer(const files::UniqueFd& fd) {
  auto answer = files::ReadAll(fd.get(), "socket");
  return answer ? *answer : "read: " + answer.error().Message();
}

// Whether the server still holds the connection open.
bool StillOpen(const files::UniqueFd& fd) {
  char c;
  return recv(fd.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Whether the server has accepted the connection fd and read everything
// sent on it so far: its end of the connection, as the kernel lists it in
// /proc/net/tcp, holds no unread bytes.
bool ServerReadAll(int server_port, const files::UniqueFd& fd) {
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &size);
  const std::string local = fmt::format(":{:04X}", server_port);
  const std::string remote = fmt::format(":{:04X}", ntohs(mine.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address.ends_with(local) && remote_address.ends_with(remote))
      return queues.ends_with(":00000000");
  }
  return false;
}

TEST(LoopbackTest, TwoHostHeadersAreRefused) {
  auto server = Server::Listen([](const Request&, Response& res) { res.body = "page"; });
  ASSERT_TRUE(server.has_value());
  const int port = (*server)->Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string once = Answer(Connect(port, "GET / HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_TRUE(once.ends_with("page")) << once;
  const std::string twice =
      Answer(Connect(port, "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n"));
  EXPECT_TRUE(twice.starts_with("HTTP/1.1 403")) << twice;
}

// Idle connections other programs open do not keep the person's page from
// being answered: it is answered while every one of them is still open.
TEST(LoopbackTest, IdleConnectionsDoNotHoldUpThePage) {
  auto server = Server::Listen([](const Request&, Response& res) { res.body = "page"; });
  ASSERT_TRUE(server.has_value());
  const int port = (*server)->Port();
  std::vector<files::UniqueFd> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(Connect(port, i % 2 == 0 ? "GET / HT" : ""));
  auto answer = Get((*server)->URL("127.0.0.1", "/"), "");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->body, "page");
  for (const auto& fd : idle) EXPECT_TRUE(StillOpen(fd));
}

// A request still arriving when the server is closed and destroyed never
// reaches the handler or the freed server.
TEST(LoopbackTest, ARequestThatEndsAfterCloseIsRefused) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto server = Server::Listen([calls](const Request&, Response&) { ++*calls; });
  ASSERT_TRUE(server.has_value());
  const int port = (*server)->Port();
  files::UniqueFd slow = Connect(port, "GET / HTTP/1.1\r\n");
  while (!ServerReadAll(port, slow)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server->reset();  // gives up waiting for the slow request
  ASSERT_TRUE(
      files::WriteAll(slow.get(), "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", "socket")
          .has_value());
  const std::string answer = Answer(slow);
  EXPECT_EQ(*calls, 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
}

}  // namespace
}  // namespace stw::loopback
