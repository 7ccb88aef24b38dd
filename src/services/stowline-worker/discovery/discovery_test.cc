#include "services/stowline-worker/discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/text/rfc3339.h"
#include "services/stowline-worker/archive/maker.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::discovery {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using fakehub::Fault;
using fakehub::RepoMeta;

TokenFunc Token(std::string token) {
  return [token](const Context&) -> Result<std::string> { return token; };
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.AddToken("tok-a", "alice");
    hub_.AddToken("tok-b", "bob");
    hub_.Start();
  }

  void Add(const std::string& owner, const std::string& name, bool is_private = false,
           bool disabled = false) {
    RepoMeta m;
    m.owner = owner;
    m.name = name;
    m.is_private = is_private;
    m.disabled = disabled;
    m.has_git = false;
    hub_.AddRepo(m);
  }

  Lister NewLister(std::vector<Source> sources) {
    Lister lister;
    lister.BaseURL = hub_.URL();
    lister.Sources = std::move(sources);
    lister.Log = logging::New("", "debug", &log_);
    return lister;
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{dir_.str()};
  std::ostringstream log_;
};

std::vector<std::string> Names(const std::vector<Repo>& repos) {
  std::vector<std::string> names;
  for (const auto& r : repos) names.push_back(r.FullName + (r.Private ? " (private)" : ""));
  return names;
}

TEST_F(DiscoveryTest, MergesSourcesPrivateWinsAndSortsByName) {
  Add("octo", "Zeta");
  Add("octo", "alpha", true);
  Add("octo", "Mid", false, true);
  auto listed =
      NewLister({{"organization octo", "/orgs/octo/repos", {{"type", {"all"}}}, nullptr, false},
                 {"private repositories of the token owner",
                  "/orgs/octo/repos",
                  {},
                  Token("tok-a"),
                  true}})
          .List(Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"octo/alpha (private)", "octo/Mid (private)",
                                                      "octo/Zeta (private)"}));
  EXPECT_EQ((*listed)[0].Token(Background()).value(), "tok-a");
  EXPECT_THAT(log_.str(),
              HasSubstr(R"("msg":"Repositories listed","listing":"organization octo","count":2)"))
      << log_.str();
  EXPECT_THAT(
      log_.str(),
      HasSubstr(
          R"("msg":"Repository is disabled on GitHub and cannot be cloned; its archive is retained","repository":"octo/Mid")"));
}

TEST_F(DiscoveryTest, FirstSpellingAndFieldsWin) {
  hub_.AddFault("/orgs/a/", Fault{200, {}, R"([{"full_name":"Octo/Repo","id":1}])", {}, -1, -1});
  hub_.AddFault("/orgs/b/",
                Fault{200, {}, R"([{"full_name":"octo/repo","id":2,"private":true}])", {}, -1, -1});
  auto listed = NewLister({{"a", "/orgs/a/repos", {}, nullptr, false},
                           {"b", "/orgs/b/repos", {}, Token("tok-b"), false}})
                    .List(Background());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].FullName, "Octo/Repo");
  EXPECT_EQ((*listed)[0].ID, 1);
  EXPECT_TRUE((*listed)[0].Private);
  EXPECT_EQ((*listed)[0].Token(Background()).value(), "tok-b");
}

// Starred repositories join the listing as their owners'; one another
// source lists too is listed once and not as starred.
TEST_F(DiscoveryTest, StarredRepositoriesJoinTheListingOnce) {
  Add("octo", "alpha");
  Add("other", "lib");
  Add("other", "secret", true);
  for (const char* name : {"lib", "secret"}) hub_.Star("alice", "other", name);
  hub_.Star("alice", "octo", "alpha");
  Source starred{"starred", "/user/starred", {}, Token("tok-a"), false, true};
  const Lister lister =
      NewLister({{"organization octo", "/orgs/octo/repos", {}, nullptr, false}, starred});
  auto listed = lister.List(Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(Names(*listed),
            (std::vector<std::string>{"octo/alpha", "other/lib", "other/secret (private)"}));
  EXPECT_EQ(((*listed)[0].Starred), false);
  EXPECT_EQ(((*listed)[1].Starred), true);
  EXPECT_EQ(((*listed)[2].Starred), true);

  EXPECT_EQ(lister.Starred(Background(), "other/lib").value(), true);
  hub_.Unstar("alice", "other", "lib");
  EXPECT_EQ(lister.Starred(Background(), "other/lib").value(), false);
  EXPECT_EQ(lister.Starred(Background(), "gone/away").value(), false);
  EXPECT_FALSE(NewLister({}).Starred(Background(), "other/lib").has_value());
}

// A gist's ssh address is the scp-like form of the git address GitHub
// lists, wherever the server keeps its gists.
TEST(GistRepositoryTest, TheSSHAddressFollowsTheListedGitAddress) {
  const struct {
    const char* server;
    const char* git_pull_url;
    const char* ssh_url;
  } cases[] = {
      {"github.com", "https://gist.github.com/aa5a315d61ae9438b18d.git",
       "git@gist.github.com:aa5a315d61ae9438b18d.git"},
      {"Enterprise Server", "https://ghes.example.com/gist/aa5a315d61ae9438b18d.git",
       "git@ghes.example.com:gist/aa5a315d61ae9438b18d.git"},
      {"Enterprise Server with a port",
       "https://ghes.example.com:8443/gist/aa5a315d61ae9438b18d.git",
       "git@ghes.example.com:gist/aa5a315d61ae9438b18d.git"},
      {"no address", "", ""},
  };
  for (const auto& c : cases) {
    githubapi::Gist gist;
    gist.ID = "aa5a315d61ae9438b18d";
    gist.OwnerLogin = "octocat";
    gist.GitPullURL = c.git_pull_url;
    EXPECT_EQ(GistRepository(gist).SSHURL, c.ssh_url) << c.server;
  }
}

// Gists become repositories of their own under "<login>.gists/<id>": the
// token owner's, secret ones private, and those it starred; one it both
// owns and starred is listed once, as its own.
TEST_F(DiscoveryTest, GistsAreListedAsRepositoriesOfTheirOwn) {
  hub_.AddGist({"0a1b", "alice", true, "2026-03-01T00:00:00Z"});
  hub_.AddGist({"5ec7", "alice", false, ""});
  hub_.AddGist({"b0b0", "bob", true, ""});
  hub_.AddGist({"b0b1", "bob", true, ""});
  for (const char* id : {"b0b0", "0a1b"}) hub_.StarGist("alice", id);
  const Lister lister =
      NewLister({{"gists", "/gists", {}, Token("tok-a"), false, false, true},
                 {"starred gists", "/gists/starred", {}, Token("tok-a"), false, true, true}});
  auto listed = lister.List(Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(Names(*listed),
            (std::vector<std::string>{"alice.gists/0a1b", "alice.gists/5ec7 (private)",
                                      "bob.gists/b0b0"}));
  const Repo& own = (*listed)[0];
  EXPECT_EQ(own.Owner.Login, "alice.gists");
  EXPECT_EQ(own.Name, "0a1b");
  EXPECT_EQ(own.CloneURL, hub_.URL() + "/gist/0a1b.git");
  EXPECT_EQ(own.SSHURL, "git@127.0.0.1:gist/0a1b.git");  // gists under the main host's /gist/
  EXPECT_EQ(own.PushedAt, *text::ParseRFC3339("2026-03-01T00:00:00Z"));
  EXPECT_FALSE(own.Starred);
  EXPECT_FALSE(own.HasWiki);
  EXPECT_TRUE((*listed)[1].Token);  // a secret gist is cloned with the token
  EXPECT_TRUE((*listed)[2].Starred);

  EXPECT_EQ(lister.GistPresent(Background(), "b0b0", true).value(), true);
  hub_.UnstarGist("alice", "b0b0");
  EXPECT_EQ(lister.GistPresent(Background(), "b0b0", true).value(), false);
  EXPECT_EQ(lister.GistPresent(Background(), "b0b0", false).value(), true);
  hub_.RemoveGist("5ec7");
  EXPECT_EQ(lister.GistPresent(Background(), "5ec7", false).value(), false);
  // Without a token GitHub lists no one's gists.
  EXPECT_FALSE(NewLister({{"gists", "/gists", {}, nullptr, false, false, true}})
                   .List(Background())
                   .has_value());
}

TEST_F(DiscoveryTest, AnyFailingSourceFailsTheListing) {
  Add("octo", "one");
  hub_.AddFault("/orgs/gone/", Fault{404, {}, R"({"message":"Not Found"})", {}, -1, -1});
  auto listed = NewLister({{"organization octo", "/orgs/octo/repos", {}, nullptr, false},
                           {"organization gone", "/orgs/gone/repos", {}, nullptr, false},
                           {"user x", "/users/x/repos", {}, nullptr, false}})
                    .List(Background());
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().Message(),
              HasSubstr("list organization gone: github: GET " + hub_.URL() +
                        "/orgs/gone/repos?per_page=100: 404 Not Found: Not Found"))
      << listed.error().Message();
  EXPECT_TRUE(Is(listed.error(), githubapi::ErrNotFound));

  hub_.AddFault("/orgs/nameless/", Fault{200, {}, R"([{"id":5}])", {}, -1, -1});
  EXPECT_EQ(NewLister({{"organization nameless", "/orgs/nameless/repos", {}, nullptr, false}})
                .List(Background())
                .error()
                .Message(),
            "list organization nameless: a repository without full_name in the response");
  EXPECT_EQ(
      NewLister({}).List(Background()).error().Message(),
      "discovery: no repository listing is configured (set ORG_ACCOUNT, PROJECT_ACCOUNT or GITHUB_TOKEN_PRIVATE)");
}

TEST_F(DiscoveryTest, InstallationsBecomeSources) {
  Lister lister = NewLister({});
  lister.Installations = Token("tok-a");
  EXPECT_TRUE(
      lister.List(Background())
          .error()
          .Message()
          .starts_with(
              "discovery: the GitHub App is not installed on any account this login can access"));
  Add("octo", "granted");
  Add("octo", "other");
  hub_.AddInstallation({11, "octo", "Organization", {"octo/granted"}});
  auto listed = lister.List(Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(Names(*listed), std::vector<std::string>{"octo/granted"});
  EXPECT_THAT(log_.str(), HasSubstr(R"x("listing":"installation on octo (organization)")x"));
  EXPECT_THAT(
      log_.str(),
      HasSubstr(R"("msg":"GitHub App installations listed","count":1,"accounts":["octo"])"));
}

TEST_F(DiscoveryTest, LookupAsksEveryTokenOnce) {
  Add("octo", "secret", true);
  Lister lister = NewLister({{"a", "/orgs/octo/repos", {}, Token("tok-a"), false},
                             {"b", "/orgs/octo/repos", {}, Token("tok-a"), false},
                             {"anon", "/orgs/octo/repos", {}, nullptr, false}});
  auto found = lister.Lookup(Background(), "Octo/Secret");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->found);

  hub_.ClearRequests();
  auto gone = lister.Lookup(Background(), "octo/vanished");
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  EXPECT_FALSE(gone->found);
  EXPECT_EQ(hub_.Requests().size(), 2u);  // tok-a once, anonymous once

  Lister mixed = NewLister(
      {{"bad", "/x", {}, Token("revoked"), false}, {"a", "/x", {}, Token("tok-a"), false}});
  auto failed = mixed.Lookup(Background(), "octo/vanished");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("look up octo/vanished: github: GET "))
      << failed.error().Message();
  EXPECT_TRUE(Is(failed.error(), githubapi::ErrUnauthorized));
  EXPECT_EQ(lister.Lookup(Background(), "a/b/c").error().Message(),
            R"(discovery: "a/b/c" is not owner/name)");
  EXPECT_EQ(NewLister({}).Lookup(Background(), "a/b").error().Message(),
            "discovery: no repository listing is configured");
}

Repo Listed(const std::string& full, bool is_private, TokenFunc token = nullptr) {
  Repo r;
  r.FullName = full;
  r.Private = is_private;
  r.CloneURL = "https://github.example.com:8443/" + full + ".git";
  r.SSHURL = "git@github.example.com:" + full + ".git";
  r.Token = std::move(token);
  return r;
}

TEST(TransportTest, SpecsByModeAndVisibility) {
  const Transport automatic{"auto", ""};
  auto pub = automatic.CloneAddress(Background(), Listed("o/pub", false));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->URL, "https://github.example.com:8443/o/pub.git");
  EXPECT_TRUE(pub->Config.empty() && pub->Secrets.empty());

  auto priv = automatic.CloneAddress(Background(), Listed("o/priv", true, Token("tok")));
  ASSERT_TRUE(priv.has_value());
  EXPECT_EQ(priv->URL, "https://github.example.com:8443/o/priv.git");
  ASSERT_EQ(priv->Config.size(), 1u);
  EXPECT_EQ(priv->Config[0].Key, "http.https://github.example.com:8443/.extraHeader");
  EXPECT_EQ(priv->Secrets, std::vector<std::string>{"tok"});

  EXPECT_EQ(automatic.CloneAddress(Background(), Listed("o/priv", true))->URL,
            "git@github.example.com:o/priv.git");
  EXPECT_EQ(
      Transport({"https", ""}).CloneAddress(Background(), Listed("o/priv", true)).error().Message(),
      "o/priv is private and its listing has no token; set a token or GIT_TRANSPORT=ssh");
  EXPECT_EQ(
      Transport({"ssh", "backup-key"}).CloneAddress(Background(), Listed("o/pub", false))->URL,
      "git@backup-key:o/pub.git");
  Repo no_clone = Listed("o/x", false);
  no_clone.CloneURL.clear();
  EXPECT_EQ(automatic.CloneAddress(Background(), no_clone).error().Message(),
            "o/x: the listing has no clone_url");
  const TokenFunc failing = [](const Context&) -> Result<std::string> {
    return Fail(Errorf("expired"));
  };
  EXPECT_EQ(automatic.CloneAddress(Background(), Listed("o/p", true, failing)).error().Message(),
            "o/p: get token: expired");
}

TEST(TransportTest, AWikiIsClonedBesideItsRepository) {
  Repo repo = Listed("o/Priv", true, Token("tok"));
  repo.Name = "Priv";
  repo.HasWiki = true;
  repo.Size = 10;
  repo.PushedAt = std::chrono::system_clock::now();
  const Repo wiki = WikiOf(repo);
  EXPECT_EQ(wiki.FullName, "o/Priv.wiki");
  EXPECT_EQ(wiki.Name, "Priv.wiki");
  EXPECT_TRUE(wiki.Private && !wiki.HasWiki && !wiki.PushedAt && wiki.Size == 0);
  auto https = Transport{"auto", ""}.CloneAddress(Background(), wiki);
  ASSERT_TRUE(https.has_value()) << https.error().Message();
  EXPECT_EQ(https->URL, "https://github.example.com:8443/o/Priv.wiki.git");
  EXPECT_EQ(https->Secrets, std::vector<std::string>{"tok"});
  EXPECT_EQ(Transport({"ssh", "alias"}).CloneAddress(Background(), wiki)->URL,
            "git@alias:o/Priv.wiki.git");
  repo.CloneURL = "https://h/o/r";  // an address without ".git" still gets the wiki's
  EXPECT_EQ(WikiOf(repo).CloneURL, "https://h/o/r.wiki.git");
}

TEST(TransportTest, RewriteSSHHostAndRemoteShapes) {
  EXPECT_EQ(RewriteSSHHost("git@github.com:o/r.git", "").value(), "git@github.com:o/r.git");
  EXPECT_EQ(RewriteSSHHost("git@github.com:o/r.git", "gh-backup").value(), "git@gh-backup:o/r.git");
  EXPECT_EQ(RewriteSSHHost("github.com:o/r.git", "alias").value(), "alias:o/r.git");
  EXPECT_EQ(RewriteSSHHost("ssh://git@github.com:22/o/r.git", "alias:2222").value(),
            "ssh://git@alias:2222/o/r.git");
  EXPECT_EQ(RewriteSSHHost("no-host-here", "alias").error().Message(), "ssh_url has no host");

  struct Case {
    const char* remote;
    bool ok;
  };
  const Case cases[] = {{"https://github.com/o/r.git", true},
                        {"https://github.com/o/r", true},
                        {"git@github.com:o/r.git", true},
                        {" https://x/o/r/ ", true},
                        {"/srv/backups.git", false},
                        {"https://github.com/a/b/c", false},
                        {"", false},
                        {"https://github.com/only", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseGitHubRemote(c.remote).has_value(), c.ok) << c.remote;
  EXPECT_EQ(ParseGitHubRemote("git@github.com:Octo/Backups.git")->owner, "Octo");
  EXPECT_EQ(ParseGitHubRemote("git@github.com:Octo/Backups.git")->name, "Backups");
}

TEST_F(DiscoveryTest, DestinationVisibility) {
  Add("octo", "backups", true);
  Add("octo", "open");
  auto priv = DestinationVisibility(Background(), hub_.URL(), nullptr,
                                    hub_.URL() + "/octo/backups.git", {"", "tok-a", "tok-a"});
  ASSERT_TRUE(priv.has_value());
  EXPECT_EQ(*priv, Visibility::kPrivate);
  EXPECT_EQ(*DestinationVisibility(Background(), hub_.URL(), nullptr, "git@x:octo/open.git", {}),
            Visibility::kPublic);
  auto unknown =
      DestinationVisibility(Background(), hub_.URL(), nullptr, "git@x:octo/backups.git", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Message().starts_with("look up octo/backups: github: GET "))
      << unknown.error().Message();
  EXPECT_EQ(
      DestinationVisibility(Background(), hub_.URL(), nullptr, "/local/path", {}).error().Message(),
      R"("/local/path" is not a recognizable GitHub remote)");
  EXPECT_EQ(String(Visibility::kUnknown), "unknown");
  EXPECT_EQ(String(Visibility::kPublic), "public");
}

TEST_F(DiscoveryTest, PrivateRepositoryClonesOnlyWithTheHeader) {
  RepoMeta meta;
  meta.owner = "octo";
  meta.name = "vault";
  meta.is_private = true;
  stw::testing::ServeRepo(hub_, (dir_ / "work").string(), meta, {{"a.txt", "secret content"}});

  Lister lister = NewLister({{"organization octo", "/orgs/octo/repos", {}, Token("tok-a"), false}});
  auto listed = lister.List(Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  auto clone_spec = Transport{"https", ""}.CloneAddress(Background(), (*listed)[0]);
  ASSERT_TRUE(clone_spec.has_value());

  archive::Maker maker;
  maker.TempDir = (dir_ / "tmp").string();
  maker.Retry = {1, {}, {}};
  auto made =
      maker.Make(Background(),
                 {"octo/vault", "vault", clone_spec->URL, clone_spec->Config, clone_spec->Secrets},
                 "bundle", "octo__vault.bundle");
  ASSERT_TRUE(made.has_value()) << made.error().Message();

  auto denied = maker.Make(Background(), {"octo/vault", "vault", clone_spec->URL, {}, {}}, "bundle",
                           "octo__vault.bundle");
  ASSERT_FALSE(denied.has_value());
  for (const auto& record : hub_.Requests()) {
    EXPECT_THAT(record.path, Not(HasSubstr("tok-a")));
  }
  const std::string header_value = clone_spec->Config[0].Value;
  auto wrong = maker.Make(Background(),
                          {"octo/vault", "vault", clone_spec->URL + "-missing", clone_spec->Config,
                           clone_spec->Secrets},
                          "bundle", "octo__vault.bundle");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(), Not(HasSubstr("tok-a")));
  EXPECT_THAT(wrong.error().Message(), Not(HasSubstr(header_value.substr(21))))
      << wrong.error().Message();
}

}  // namespace
}  // namespace stw::discovery
