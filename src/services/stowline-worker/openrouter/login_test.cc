// The OpenRouter login against the fake OpenRouter: both modes, the code
// exchange with its checked challenge, and the refusals.
#include "services/stowline-worker/openrouter/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <sstream>
#include <thread>

#include "platform/url/url.h"
#include "tools/fakeopenrouter/fakeopenrouter.h"

namespace stw::openrouter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

// Proxy use is off, so requests to the local fake and to the login's own pages go straight to them
// whatever proxy the machine is set up with.
std::shared_ptr<http::Client> Direct() { return http::NewClient({.use_proxy = false}); }

// The callers check for 303 and 302 and read Location themselves, so the client has to hand
// redirects back instead of following them.
Result<http::Response> Get(const std::string& address) {
  http::Request request;
  request.url = address;
  return Direct()->Do(Background(), request);
}

// What the browser is sent to: the one-time local start page, which sends it
// on to the authorization page.
Result<http::Response> Authorization(std::string_view start) {
  STW_ASSIGN_OR_RETURN(auto first, Get(std::string(start)));
  if (first.status != 303) return Fail(Errorf("the start page answered {}", first.status));
  return Get(first.Get("Location"));
}

// A browser that follows the authorization page's redirect to the callback,
// optionally with the code replaced first.
struct Browser {
  std::vector<http::Response> pages;  // the callback's answers
  // Applied to the callback address before each request while it is set; an empty function leaves
  // the address as it came.
  std::function<std::string(const std::string&)> rewrite;
  std::mutex mu;

  // The returned opener captures this, so the Browser has to outlive the login that calls it.
  browser::Opener Opener() {
    return [this](std::string_view address) -> Status {
      auto auth = Authorization(address);
      // A failed request, a start page other than 303 and an authorization page other than 302 all
      // end here, before the callback is called.
      if (!auth || auth->status != 302) return Fail(Errorf("no redirect"));
      std::string callback = auth->Get("Location");
      // Stops, like a person, once a page says the login went through.
      for (int i = 0; i < 3; ++i) {
        // With a forging rewrite, try 0 gets a refusal page and try 1 the 200 that ends the loop,
        // which leaves two entries in pages. Three tries are the limit, so a login that keeps
        // refusing cannot hold the test here.
        auto page = Get(rewrite ? rewrite(callback) : callback);
        std::lock_guard lock(mu);
        if (page) pages.push_back(*page);
        if (!page || page->status == 200) break;
        rewrite = nullptr;  // the next try carries the real code
      }
      return Ok();
    };
  }
};

struct Fixture {
  fakeopenrouter::FakeOpenRouter fake;
  std::ostringstream out;
  Login login;
  Fixture() {
    fake.Start();
    // The base ends in a slash while the tests expect "/auth" right after the fake's URL, so the
    // login must join the two with a single slash.
    login.BaseURL = fake.URL() + "/";
    login.HTTPClient = Direct();
    // The login writes into this fixture's own stream, which lets a test read the messages from
    // f.out after Run.
    login.Out = &out;
  }
};

TEST(OpenRouterTest, TheChallengeIsTheVerifiersDigest) {
  // RFC 7636's own example.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto verifier = NewVerifier();
  ASSERT_TRUE(verifier.has_value());
  // 32 bytes are 256 bits, which unpadded base64url writes as 43 characters of 6 bits each. A
  // SHA-256 digest has the same length, hence the same count for the challenge below.
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_EQ(verifier->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Challenge(*verifier).size(), 43u);
}

// Blanks around a bare code are dropped, an address is reduced to its code parameter, and an
// address without that parameter counts as nothing pasted.
TEST(OpenRouterTest, WhatThePersonPastes) {
  struct Case {
    std::string line, code, err;
  };
  for (const Case& c : {
           Case{"  abc123 \n", "abc123", ""},
           Case{"http://localhost:3000/callback?code=xyz&state=1", "xyz", ""},
           Case{"https://example.com/done?state=1", "", "no code was pasted"},
           Case{"   ", "", "no code was pasted"},
       }) {
    auto got = pastedCode(c.line);
    // An empty err marks a line that must give a code; otherwise the exact message is compared.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.line;
      EXPECT_EQ(*got, c.code);
    } else {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// A refused code must not end the login: the same Run answers the forged callback with 502, goes
// on listening, and returns the key that the real code buys on the second try.
TEST(OpenRouterTest, CallbackModeKeepsWaitingThroughRefusalsAndWrongAddresses) {
  Fixture f;
  Browser browser;
  // The first callback carries a code OpenRouter refuses.
  browser.rewrite = [](const std::string& callback) {
    // Only the code is swapped. The path before "?code=" stays, so the request still reaches the
    // callback and fails at the exchange, not at the address check.
    return callback.substr(0, callback.find("?code=")) + "?code=forged";
  };
  f.login.Open = browser.Opener();
  auto key = f.login.Run(Background());
  ASSERT_TRUE(key.has_value()) << key.error().Message() << f.out.str();
  // The list holds just the returned key, so the refused exchange issued none.
  EXPECT_EQ(f.fake.IssuedKeys(), std::vector<std::string>{*key});
  ASSERT_EQ(browser.pages.size(), 2u);
  EXPECT_EQ(browser.pages[0].status, 502);
  EXPECT_THAT(
      browser.pages[0].body,
      HasSubstr("The OpenRouter login failed: openrouter: exchange the code: 400 Bad Request: "
                "unknown or used code. Open the address in the terminal again to retry."))
      << browser.pages[0].body;
  EXPECT_EQ(browser.pages[1].status, 200);
  EXPECT_EQ(browser.pages[1].Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(browser.pages[1].body, HasSubstr("<title>stowline</title>"));
  EXPECT_THAT(f.out.str(),
              HasSubstr("[WARN] openrouter: exchange the code: 400 Bad Request: unknown or "
                        "used code; authorize again at the address above to retry, or "
                        "press Ctrl-C.\n"))
      << f.out.str();
  // The callback address travels as one query value, so its "://" appears percent-encoded. The
  // check stops before the port, which the test does not know.
  EXPECT_TRUE(f.out.str().starts_with("[INFO] Open " + f.fake.URL() +
                                      "/auth?callback_url=http%3A%2F%2Flocalhost%3A"))
      << f.out.str();
}

TEST(OpenRouterTest, TheCallbackAnswersOnlyItsOwnAddress) {
  Fixture f;
  std::string callback;
  std::vector<int> statuses;
  f.login.Open = [&](std::string_view address) -> Status {
    auto auth = Authorization(address);
    callback = auth->Get("Location");
    // The last path segment is the nonce: ".../Qz9?code=c" gives the base ".../Qz9" and the nonce
    // "Qz9".
    const std::string base = callback.substr(0, callback.find("?code="));
    const std::string nonce = base.substr(base.rfind('/') + 1);
    std::string wrong = nonce;
    // The first character is replaced by one that surely differs, "Qz9" becoming "Az9" and "Az9"
    // becoming "Bz9", so the wrong nonce keeps the right length.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    // In order: another nonce, one character too many, no nonce at all, then the right path with
    // the code missing and with it empty. The first three are unknown addresses (404), the last
    // two incomplete calls (400).
    for (const std::string& target :
         {base.substr(0, base.rfind('/') + 1) + wrong + "?code=x", base + "x?code=x",
          base.substr(0, base.rfind('/')) + "?code=x", base, base + "?code="}) {
      statuses.push_back(Get(target)->status);
    }
    // A failing opener only earns a warning. The login goes on waiting, because the person can
    // still open the printed address by hand.
    return Fail(Errorf("no browser here"));
  };
  // No valid callback ever comes in this test, so the deadline is what makes Run return.
  auto [ctx, cancel] = WithTimeout(Background(), 500ms);
  auto key = f.login.Run(ctx);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "waiting for OpenRouter: context deadline exceeded");
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404, 400, 400}));
  EXPECT_THAT(f.out.str(), HasSubstr("[WARN] Could not open a browser (no browser here); open the "
                                     "address above yourself, or use --no-browser.\n"))
      << f.out.str();
  EXPECT_EQ(f.fake.Exchanges(), 0);
}

// The opener's arguments are readable by every local user: they hold
// neither the callback's address nor the challenge, only a start page that
// is served once; a second request for it ends the login.
TEST(OpenRouterTest, TheBrowserGetsAOneTimeStartPage) {
  Fixture f;
  std::string opened;
  // Zero is no HTTP status, so the 410 expected below can only come from a second request that was
  // answered.
  int again = 0;
  f.login.Open = [&](std::string_view address) -> Status {
    opened = std::string(address);
    // This first request uses up the start page. The callback it leads to is never called, so no
    // code reaches the login.
    if (auto auth = Authorization(address); !auth) return Fail(auth.error());
    again = Get(opened)->status;
    return Ok();
  };
  auto key = f.login.Run(Background());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(
      key.error().Message(),
      "the login page was requested a second time, so another program may have read it; nothing was accepted, run the command again");
  EXPECT_EQ(again, 410);
  EXPECT_TRUE(opened.starts_with("http://localhost:")) << opened;
  EXPECT_THAT(opened, Not(HasSubstr("challenge")));
  EXPECT_THAT(opened, Not(HasSubstr("callback")));
  EXPECT_EQ(f.fake.Exchanges(), 0);
}

TEST(OpenRouterTest, PasteModeTradesTheCodeThePersonGot) {
  // The code typed as a line, typed with leading blanks and no line end, and pasted inside an
  // address must all give a key.
  for (const std::string form : {"{code}\n", "  {code}", "http://localhost:1/cb?code={code}\n"}) {
    Fixture f;
    f.login.Headless = true;
    // The login reads and writes through pipes, so the test can wait for the prompt before it
    // answers, as a person would.
    int out_pipe[2], in_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    ASSERT_EQ(pipe(in_pipe), 0);
    // Each filebuf takes over its descriptor and closes it when destroyed. The test itself closes
    // only the two opposite ends.
    __gnu_cxx::stdio_filebuf<char> out_buf(out_pipe[1], std::ios::out);
    __gnu_cxx::stdio_filebuf<char> in_buf(in_pipe[0], std::ios::in);
    std::ostream out(&out_buf);
    std::istream in(&in_buf);
    f.login.Out = &out;
    f.login.In = &in;
    Result<std::string> key = Fail(Errorf("not run"));
    // Run blocks until a code is typed, so it needs a thread of its own while this one plays the
    // person.
    std::thread person_at_terminal([&] { key = f.login.Run(Background()); });

    // The person reads the address, opens it, and types what the page shows.
    std::string shown;
    char buf[512];
    // The prompt may arrive in several reads, so the text is gathered until its tail shows up.
    while (shown.find("(or the address it sent you to): ") == std::string::npos) {
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      shown.append(buf, static_cast<size_t>(n));
    }
    const std::string prefix = "[INFO] Open ";
    ASSERT_TRUE(shown.starts_with(prefix + f.fake.URL() + "/auth?code_challenge=")) << shown;
    const std::string address =
        shown.substr(prefix.size(), shown.find(" in any browser") - prefix.size());
    // Opening the address makes the fake issue the code that LastCode returns below. With no
    // callback to go to, it answers with a page (200), not a redirect.
    ASSERT_EQ(Get(address)->status, 200);
    std::string typed = form;
    typed.replace(typed.find("{code}"), 6, f.fake.LastCode());
    ASSERT_EQ(write(in_pipe[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The end of input also ends the line, which the form without "\n" depends on.
    close(in_pipe[1]);
    // The thread assigns key, so it is joined before key is read.
    person_at_terminal.join();
    ASSERT_TRUE(key.has_value()) << form << ": " << key.error().Message();
    EXPECT_EQ(f.fake.IssuedKeys(), std::vector<std::string>{*key});
    close(out_pipe[0]);
  }
}

TEST(OpenRouterTest, PasteModeFailures) {
  struct Case {
    std::string input, err;
  };
  for (const Case& c : {
           // End of input and an empty line are told apart: the first is a read error, the second
           // a line without a code.
           Case{"", "read the code: EOF"},
           Case{"\n", "no code was pasted"},
           Case{"https://example.com/done?state=1\n", "no code was pasted"},
           Case{"never-issued\n",
                "openrouter: exchange the code: 400 Bad Request: unknown or used code"},
       }) {
    Fixture f;
    f.login.Headless = true;
    static std::istringstream in;  // outlives the reading task
    // The previous case may have left the stream at end of file, and str() does not reset that
    // state; without clear() the next read would fail at once.
    in.clear();
    in.str(c.input);
    f.login.In = &in;
    auto key = f.login.Run(Background());
    ASSERT_FALSE(key.has_value()) << c.input;
    EXPECT_EQ(key.error().Message(), c.err) << c.input;
  }
}

TEST(OpenRouterTest, RefusedExchangesNameTheReason) {
  struct Case {
    int status;
    std::string body, want;
  };
  // The reason is taken from error.message, from error when that is a string, even with a message
  // beside it, or from a top-level message. An answer without a usable key is refused even with
  // status 200.
  for (const Case& c : {
           Case{401, R"({"error":{"message":"bad code"}})",
                "openrouter: exchange the code: 401 Unauthorized: bad code"},
           Case{400, R"({"error":"invalid_grant","message":"ignored"})",
                "openrouter: exchange the code: 400 Bad Request: invalid_grant"},
           Case{500, R"({"message":"down"})",
                "openrouter: exchange the code: 500 Internal Server Error: down"},
           Case{200, R"({"key":""})",
                "openrouter: exchange the code: 200 OK: no key in the answer"},
           Case{502, "<html>gateway</html>",
                "openrouter: exchange the code: 502 Bad Gateway: no key in the answer"},
       }) {
    Fixture f;
    // Just the next exchange gets this answer, and Exchange is called directly, so neither a
    // browser nor a terminal takes part.
    f.fake.RefuseExchanges(1, c.status, c.body);
    auto key = f.login.Exchange(Background(), "code", "verifier");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace stw::openrouter
