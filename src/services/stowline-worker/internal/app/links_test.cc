/*
 * Tests how a run picks the control plane it reports to and how the control plane flag is
 * normalised. The link test saves credentials in a temporary store and calls findLink as links are
 * added and the configured URL changes, so later steps depend on the state earlier ones left.
 */
#include "services/stowline-worker/internal/app/links.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "services/stowline-worker/internal/app/command.h"
#include "tests/support/temp_dir.h"

namespace stw::app {
namespace {

using namespace std::chrono_literals;
using stw::testing::TempDir;

// findLink is given no store, so the constructor points XDG_CONFIG_HOME at the temporary directory
// that holds this store too. Members are built in declared order: dir must come before store, and
// out before log, which is given its address.
struct Links {
  TempDir dir;
  std::ostringstream out;
  logging::Logger log{logging::Level::kInfo, &out};
  credentials::Store store{(dir / "stowline").string(), nullptr, 1s};
  Links() { setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1); }
  void Link(const std::string& url) {
    credentials::Credential agent;
    agent.Kind = std::string(credentials::kKindAgent);
    agent.AccessToken = "stwagnt_token";
    // A failed ASSERT_TRUE returns from this helper alone; the calling test is marked failed but
    // runs on.
    ASSERT_TRUE(store.Save("agent:" + url, agent, credentials::kFile).has_value());
  }
};

TEST(LinksTest, WhichControlPlaneARunReportsTo) {
  Links l;
  config::Config configuration;
  auto none = findLink(configuration, l.log);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());  // local-only

  l.Link("https://cp.example");
  // A stored login of another kind must not be listed as a link.
  ASSERT_TRUE(
      l.store.Save("github:source", {.Kind = "gh-cli", .AccessToken = "gho"}, credentials::kFile)
          .has_value());
  EXPECT_EQ(*storedLinks(l.store), std::vector<std::string>{"https://cp.example"});
  auto one = findLink(configuration, l.log);
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->url, "https://cp.example");
  EXPECT_EQ((*one)->key, "agent:https://cp.example");

  l.Link("http://127.0.0.1:8080");
  // With two links and no configured URL the choice is ambiguous, so findLink fails instead of
  // picking one.
  EXPECT_EQ(
      findLink(configuration, l.log).error().Message(),
      "this machine is linked to http://127.0.0.1:8080 and https://cp.example; set STW_CONTROL_PLANE_URL to the one to report to");
  configuration.ControlPlaneURL = "https://cp.example";
  EXPECT_EQ((*findLink(configuration, l.log))->url, "https://cp.example");
  // A configured URL without a link is not an error: the result is empty and the log says why.
  configuration.ControlPlaneURL = "https://other.example";
  auto unlinked = findLink(configuration, l.log);
  ASSERT_TRUE(unlinked.has_value());
  EXPECT_FALSE(unlinked->has_value());
  EXPECT_NE(
      l.out.str().find(
          R"x(this machine is not linked to it: running in local-only mode (link it with 'stowline-worker link')","control_plane":"https://other.example")x"),
      std::string::npos)
      << l.out.str();
}

TEST(LinksTest, TheControlPlaneFlag) {
  config::Auth cfg;
  cfg.ControlPlaneURL = "https://configured.example";
  EXPECT_EQ(*controlPlaneFlag("  ", cfg), "https://configured.example");
  // Scheme and host are lower-cased, and the default port and the trailing slash are dropped.
  EXPECT_EQ(*controlPlaneFlag("HTTPS://CP.Example:443/", cfg), "https://cp.example");
  auto bad = controlPlaneFlag("ftp://cp.example", cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrUsage));
  EXPECT_EQ(
      bad.error().Message(),
      "usage: --control-plane: the control plane address ftp://cp.example is not an http(s) URL");
}

}  // namespace
}  // namespace stw::app
