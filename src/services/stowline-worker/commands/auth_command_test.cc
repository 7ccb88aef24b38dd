#include "services/stowline-worker/commands/auth_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "services/stowline-worker/commands/login_command.h"

namespace stw::commands {
namespace {

using namespace std::chrono_literals;

TEST(AuthStatusTest, TheExpiresCell) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // needs no time zone files
  tzset();
  const auto at = [](int64_t seconds) {
    return credentials::TimePoint(std::chrono::seconds(seconds));
  };
  const credentials::TimePoint now = at(1740000000);  // 2025-02-19
  credentials::Credential c;
  EXPECT_EQ(expiry(c, now), "never");
  c.ExpiresAt = at(1740834300);  // 2025-03-01 14:05 CET
  EXPECT_EQ(expiry(c, now), "2025-03-01 14:05 CET");
  c.RefreshExpiresAt = at(1756000000);  // 2025-08-24
  EXPECT_EQ(expiry(c, now), "renewed automatically until 2025-08-24");
  EXPECT_EQ(expiry(c, at(1760000000)), "expired on 2025-08-24");
  unsetenv("TZ");
  tzset();
}

TEST(AuthStatusTest, KindNames) {
  for (const auto& [kind, name] :
       std::vector<std::pair<std::string, std::string>>{{"agent", "agent token"},
                                                        {"gh-cli", "GitHub CLI token"},
                                                        {"github-app", "GitHub App user token"},
                                                        {"openrouter", "OpenRouter key"},
                                                        {"github-oauth", "OAuth app token"},
                                                        {"other", "other"}})
    EXPECT_EQ(kindName(kind), name);
}

}  // namespace
}  // namespace stw::commands
