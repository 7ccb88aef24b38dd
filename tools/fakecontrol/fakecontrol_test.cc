/*
 * Drives the fake over real HTTP, once as an object in this process and once as the separate
 * program. The first test checks the page and admin calls and that a worker call needs a token;
 * the second reads the address the program prints and asks it for its state.
 */
#include "tools/fakecontrol/fakecontrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/httpclient/httpclient.h"
#include "platform/process/process.h"

namespace stw::fakecontrol {
namespace {

using ::testing::HasSubstr;

Result<http::Response> Call(const std::string& method, const std::string& url,
                            const std::string& body = "") {
  http::Request request{method, url};
  request.body = body;
  if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
  // No proxy, so that proxy settings on the machine cannot divert requests meant for 127.0.0.1.
  return http::NewClient({.use_proxy = false})->Do(Background(), request);
}

TEST(FakeControlTest, ThePagesAndAdminCallsForPeople) {
  FakeControl cp;
  cp.Start();
  auto requested = Call("POST", cp.URL() + "/admin/requests",
                        R"({"target_repo":"octo/<tools>","requested_by":"ann"})");
  ASSERT_TRUE(requested.has_value());
  EXPECT_EQ(requested->status, 201);
  auto page = Call("GET", cp.URL() + "/");
  ASSERT_TRUE(page.has_value());
  // The page escapes the angle brackets for HTML, while the JSON below keeps them as they were
  // sent.
  EXPECT_THAT(page->body, HasSubstr("octo/&lt;tools&gt;: pending")) << page->body;
  auto state = Call("GET", cp.URL() + "/admin/state");
  EXPECT_THAT(state->body, HasSubstr("\"target_repo\": \"octo/<tools>\""));
  EXPECT_EQ(Call("POST", cp.URL() + "/admin/link/approve", R"({"user_code":"NOPE-1"})")->status,
            404);
  EXPECT_EQ(Call("POST", cp.URL() + "/v1/runs", "{}")->status, 401);  // no token
}

TEST(FakeControlTest, TheProgramStartsWithOneCommand) {
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::condition_variable printed;
  std::string out;
  process::Options options;
  options.path = STW_FAKECONTROL_BINARY;
  options.args = {"--ttl", "30"};
  options.env = process::InheritedEnvironment();
  options.drain = std::chrono::milliseconds(0);
  options.on_stdout = [&](std::string_view data) {
    std::lock_guard lock(mu);
    // Output may come in pieces, so it is gathered until the first newline ends the address.
    out += data;
    printed.notify_all();
  };
  std::jthread program([&options, run = ctx] { process::Run(run, options); });
  std::string url;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(printed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return out.find('\n') != std::string::npos; }));
    url = out.substr(0, out.find('\n'));
  }
  auto state = Call("GET", url + "/admin/state");
  // Cancelled before the assertions, because a failing ASSERT leaves the test at once and the
  // jthread's destructor then waits for Run to return.
  cancel();
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(state->status, 200);
  EXPECT_THAT(state->body, HasSubstr("\"runs\""));
}

}  // namespace
}  // namespace stw::fakecontrol
