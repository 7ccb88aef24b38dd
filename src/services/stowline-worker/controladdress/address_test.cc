#include "services/stowline-worker/controladdress/address.h"

#include <gtest/gtest.h>

namespace stw::controladdress {
namespace {

TEST(ParseURLTest, Normalises) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  HTTPS://Backup.Example.COM:443/  ", "https://backup.example.com"},
      {"https://Backup.Example.com:443/api/", "https://backup.example.com/api"},
      {"HTTP://LOCALHOST:8080/Api/", "http://localhost:8080/Api"},
      {"http://[::1]:80", "http://[::1]"},
      {"https://[2001:DB8::1]:8443/x//", "https://[2001:db8::1]:8443/x"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"https://h/a%20b/", "https://h/a%20b"},
      {"https://h:0443", "https://h:0443"},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
    auto again = ParseURL(*got);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got) << "normalising twice changed " << c.in;
  }
}

TEST(ParseURLTest, RejectsWithTheRuleBroken) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"   ", "no control plane address"},
      {"backup.example.com", "the control plane address is not an absolute http(s) URL"},
      {"https:backup", "the control plane address is not an absolute http(s) URL"},
      {"https://host:port", "the control plane address is not an absolute http(s) URL"},
      {"https://user:secret@backup.example.com",
       "the control plane address must not contain a user name or password"},
      {"https://backup.example.com/?",
       "the control plane address https://backup.example.com/? must not have a query or fragment"},
      {"https://backup.example.com/#top",
       "the control plane address https://backup.example.com/#top must not have a query or fragment"},
      {"http://backup.example.com",
       "the control plane address http://backup.example.com uses plain http, which is allowed only for localhost, 127.0.0.1 and [::1]; use https"},
      {"ftp://backup.example.com",
       "the control plane address ftp://backup.example.com is not an http(s) URL"},
      {"https://:8443", "the control plane address has no host"},
      {"https://h:0", "the control plane address https://h:0 has an invalid port"},
      {"https://h:65536", "the control plane address https://h:65536 has an invalid port"},
      {"https://h:99999999999",
       "the control plane address https://h:99999999999 has an invalid port"},
  };
  for (const auto& c : cases) {
    auto got = ParseURL(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace stw::controladdress
