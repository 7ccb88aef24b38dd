/*
 * Checks how links are chosen, shown and opened, against real credential files in a temporary
 * directory. The Links fixture points XDG_CONFIG_HOME at that directory, so findLink opens the
 * same store that the test writes to. Most tests move one store through several states in order,
 * so their later expectations depend on the earlier saves and deletions. Messages are compared
 * word for word, and changing one in the code means changing it here.
 */
#include "services/stowline-worker/commands/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/command.h"
#include "services/stowline-worker/commands/link_command.h"
#include "tests/support/temp_dir.h"

namespace stw::commands {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;
using stw::testing::TempDir;

// The store's directory must be "stowline" under XDG_CONFIG_HOME, or findLink would look elsewhere
// and see no links. The variable is set for the whole process and is not restored; each new
// fixture overwrites it.
struct Links {
  TempDir dir;
  std::ostringstream out;
  logging::Logger log{logging::Level::kInfo, &out};
  credentials::Store store{(dir / "stowline").string(), nullptr, 1s};
  Links() { setenv("XDG_CONFIG_HOME", dir.str().c_str(), 1); }
  // Saves an agent token without a login or note, which the tests of the status line and the
  // schedule key count on. A failed ASSERT_TRUE leaves just this helper, and the calling test goes
  // on.
  void Link(const std::string& url) {
    credentials::Credential agent;
    agent.Kind = std::string(credentials::kKindAgent);
    agent.AccessToken = "stwagnt_token";
    ASSERT_TRUE(
        store.Save(Background(), "agent:" + url, agent, credentials::Mode::kFile).has_value());
  }
};

// Goes through the cases of findLink in turn: no link, one link, two links without a choice, a
// configured link, and a configured address that has no link.
TEST(LinksTest, WhichControlPlaneARunReportsTo) {
  Links l;
  config::Config configuration;
  auto none = findLink(configuration, l.log);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());  // local-only

  l.Link("https://cp.example");
  // A login outside the "agent:" keys must not count as a link. If it did, the next findLink would
  // see two and fail.
  ASSERT_TRUE(l.store
                  .Save(Background(), "github:source", {.Kind = "gh-cli", .AccessToken = "gho"},
                        credentials::Mode::kFile)
                  .has_value());
  EXPECT_EQ(*storedLinks(l.store), std::vector<std::string>{"https://cp.example"});
  auto one = findLink(configuration, l.log);
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->url, "https://cp.example");
  EXPECT_EQ((*one)->key, "agent:https://cp.example");

  l.Link("http://127.0.0.1:8080");
  // The link saved second is named first, so the message follows the store's order and not the
  // order of saving.
  EXPECT_EQ(
      findLink(configuration, l.log).error().Message(),
      "this machine is linked to http://127.0.0.1:8080 and https://cp.example; set STW_CONTROL_PLANE_URL to the one to report to");
  configuration.ControlPlaneURL = "https://cp.example";
  // The same two links are no longer an error once the configuration names one of them.
  EXPECT_EQ((*findLink(configuration, l.log))->url, "https://cp.example");
  configuration.ControlPlaneURL = "https://other.example";
  auto unlinked = findLink(configuration, l.log);
  // An unlinked configured address is a success without a link, and the warning in the log is what
  // tells the operator.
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
  // The address is normalised: lower-case scheme and host, no default port 443 and no final slash.
  // Without this the same control plane could be stored under different keys.
  EXPECT_EQ(*controlPlaneFlag("HTTPS://CP.Example:443/", cfg), "https://cp.example");
  auto bad = controlPlaneFlag("ftp://cp.example", cfg);
  ASSERT_FALSE(bad.has_value());
  // The error must still match ErrUsage after the flag's name and the reason are added to its
  // message.
  EXPECT_TRUE(Is(bad.error(), cli::ErrUsage));
  EXPECT_EQ(
      bad.error().Message(),
      "usage: --control-plane: the control plane address ftp://cp.example is not an http(s) URL");
}

TEST(LinksTest, TheStatusLineNamesTheLinkRunsReportTo) {
  Links l;
  l.Link("https://cp.example");
  credentials::Credential note;
  note.Kind = std::string(credentials::kKindAgent);
  note.AccessToken = "stwagnt_other";
  note.Login = "octo";
  note.Note = "agent 7 (laptop) of account 3";
  ASSERT_TRUE(
      l.store.Save(Background(), "agent:https://noted.example", note, credentials::Mode::kFile)
          .has_value());
  // Lists the store anew on each call, so the deletion further down shows in the next status.
  const auto status = [&l](const std::string& configured) {
    config::Auth cfg;
    cfg.ControlPlaneURL = configured;
    std::ostringstream out;
    printLinkStatus(out, cfg, *l.store.List());
    return out.str();
  };
  const std::string unlinked =
      "Runs: not linked to a control plane, so they run in local-only mode (link with "
      "'stowline-worker link --control-plane URL').\n";
  EXPECT_EQ(status(""), unlinked);  // two links and none chosen
  EXPECT_EQ(status("https://elsewhere.example"), unlinked);
  EXPECT_EQ(status("https://noted.example"),
            "Runs: linked to https://noted.example as octo (agent 7 (laptop) of account 3, "
            "file).\n");
  // This link has neither login nor note, so the account is called unknown and the brackets hold
  // the store's name alone.
  EXPECT_EQ(status("https://cp.example"),
            "Runs: linked to https://cp.example as an unknown account (file).\n");
  // With one link left, an empty configured address is enough again to find it.
  ASSERT_TRUE(l.store.Delete(Background(), "agent:https://cp.example").first);
  EXPECT_TRUE(status("").starts_with("Runs: linked to https://noted.example as octo"))
      << status("");
}

// The same link is tried against three states of the store: nothing under its key, a login of
// another kind, and an agent token.
TEST(LinksTest, TheCoordinatorNeedsAStoredAgentToken) {
  Links l;
  // A second store on the fixture's directory, because AgentLink needs a shared pointer. It reads
  // what l.store saves.
  auto store = std::make_shared<credentials::Store>((l.dir / "stowline").string(), nullptr, 1s);
  const AgentLink link{"https://cp.example", "agent:https://cp.example", store};
  config::Config configuration;
  configuration.DBPath = (l.dir / "state/app.db").string();
  EXPECT_TRUE(Is(newLinked(Background(), link, configuration, l.log).error(),
                 credentials::ErrNothingStored));
  // The token is not empty here, so it is the kind that makes newLinked refuse the login.
  ASSERT_TRUE(l.store
                  .Save(Background(), "agent:https://cp.example",
                        {.Kind = "gh-cli", .AccessToken = "gho"}, credentials::Mode::kFile)
                  .has_value());
  EXPECT_EQ(
      newLinked(Background(), link, configuration, l.log).error().Message(),
      "the stored login agent:https://cp.example is not an agent token; run 'stowline-worker link' again");
  // Saves over the wrong login under the same key, after which the unchanged link opens.
  l.Link("https://cp.example");
  auto linked = newLinked(Background(), link, configuration, l.log);
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ((*linked)->Options().ScheduleFile, (l.dir / "state/schedule.json").string());
  // The two blanks at the end are the separators around an empty creation time and an empty note.
  EXPECT_EQ((*linked)->Options().ScheduleKey, "https://cp.example  ");
  EXPECT_THAT(
      l.out.str(),
      HasSubstr(
          R"("msg":"Linked mode: the control plane coordinates and records this run","control_plane":"https://cp.example","account":"")"))
      << l.out.str();
}

TEST(LinksTest, TheCodeLineCountsWholeMinutes) {
  // 90 seconds round down to 1 minute and 900 give 15. 30 would round down to 0 and is raised to
  // 1, while 0 and -5 count as no lifetime and give 10.
  for (const auto& [expires_in, minutes] :
       std::vector<std::pair<int64_t, int64_t>>{{90, 1}, {0, 10}, {-5, 10}, {900, 15}, {30, 1}})
    EXPECT_EQ(linkCodeMinutes(expires_in), minutes) << expires_in;
}

}  // namespace
}  // namespace stw::commands
