#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace stw::url {
namespace {

TEST(URLTest, ParsesTheParts) {
  auto u = Parse("HTTPS://User:Pa%40ss@Example.COM:8443/a%20b/c?x=1&y#frag%21");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "User");
  EXPECT_EQ(u->user->password, "Pa@ss");
  EXPECT_EQ(u->host, "Example.COM:8443");
  EXPECT_EQ(u->Hostname(), "Example.COM");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->EscapedPath(), "/a%20b/c");
  EXPECT_EQ(u->raw_query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag!");
  EXPECT_EQ(u->Redacted(), "https://User:xxxxx@Example.COM:8443/a%20b/c?x=1&y#frag!");
}

TEST(URLTest, HostForms) {
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"http://[::1]:80/x", "::1", "80"}, {"http://[::1]", "::1", ""},  {"http://host", "host", ""},
      {"http://host:", "host", ""},       {"http://:8080", "", "8080"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

TEST(URLTest, OpaqueRelativeAndQueryForms) {
  auto opaque = Parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->opaque, "someone@example.com");
  EXPECT_EQ(opaque->host, "");

  auto bare = Parse("example.com/path");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->scheme, "");
  EXPECT_EQ(bare->host, "");
  EXPECT_EQ(bare->path, "example.com/path");

  auto forced = Parse("https://h/p?");
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->force_query);
  EXPECT_EQ(forced->String(), "https://h/p?");

  auto round = Parse("https://api.example.com/repos?per_page=100&page=2");
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->String(), "https://api.example.com/repos?per_page=100&page=2");
}

TEST(URLTest, RejectsMalformedAddresses) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"http://host:abc", R"(parse "http://host:abc": invalid port ":abc" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c:d", nullptr},
      {"1a:x", R"(parse "1a:x": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    if (c.message == nullptr) {
      EXPECT_TRUE(u.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.message);
  }
}

TEST(URLTest, RedactTextMasksOnlyPasswords) {
  EXPECT_EQ(RedactText("https://user:secret@h/x"), "https://user:xxxxx@h/x");
  EXPECT_EQ(RedactText("https://user@h/x"), "https://user@h/x");
  EXPECT_EQ(RedactText("not a url :: at all"), "not a url :: at all");
  // Masked even where the address does not parse, or has no scheme.
  EXPECT_EQ(RedactText("https://u:hunter2@h:x"), "https://u:xxxxx@h:x");
  EXPECT_EQ(RedactText("u:hunter2@s3.example:9000"), "u:xxxxx@s3.example:9000");
  EXPECT_EQ(RedactText("clone https://a:b@h/x and ssh://c:d@e/y"),
            "clone https://a:xxxxx@h/x and ssh://c:xxxxx@e/y");
  EXPECT_EQ(RedactText("git@github.com:org/repo.git"), "git@github.com:org/repo.git");
  EXPECT_EQ(RedactText("https://u:p@ss@h/x"), "https://u:xxxxx@h/x");
}

TEST(URLTest, QueryEscape) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c;d?é@x"), "a%20b%2Fc%3Bd%3F%C3%A9@x");
}

TEST(URLTest, FirstQueryValue) {
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"code=abc&code=def", "abc"},
           {"state=x&code=a%2Fb+c", "a/b c"},
           {"code=%zz&code=good", "good"},
           {"codes=1&xcode=2", ""},
           {"code", ""},
           {"", ""},
       })
    EXPECT_EQ(FirstQueryValue(query, "code"), want) << query;
}

}  // namespace
}  // namespace stw::url
