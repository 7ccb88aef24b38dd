#include "tools/fakehub/fakehub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/gitexec/gitexec.h"
#include "platform/text/strings.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/temp_dir.h"

namespace stw::fakehub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FakeHubTest, GeneratedRepositoriesCloneAndPushOverHTTP) {
  stw::testing::TempDir dir;
  FakeHub hub((dir / "repos").string());
  hub.Generate(2);
  hub.Start();
  const std::string clone = (dir / "clone").string();
  stw::testing::MustGit("", {"clone", "--quiet", hub.URL() + "/sample/repo-0002.git", clone});
  EXPECT_THAT(stw::testing::MustGit(clone, {"log", "--format=%s"}), HasSubstr("work on repo-0002"));

  // A push goes through the same protocol and moves the listing's pushed_at.
  hub.SetPushedAt("sample", "repo-0002", "");
  stw::testing::GitRepo repo(clone);
  repo.Commit({{"new.txt", "x"}}, "pushed");
  stw::testing::MustGit(clone, {"push", "--quiet", "origin", "HEAD:main"});
  const std::string head = std::string(text::TrimSpace(
      stw::testing::MustGit(hub.RepoDir("sample", "repo-0002"), {"rev-parse", "main"})));
  EXPECT_EQ(head, repo.Head());

  // A required header keeps everyone else out.
  hub.RequireGitAuthorization("Basic abc");
  gitexec::Runner git = stw::testing::FixtureGit();
  auto [result, err] =
      git.Run(Background(), "", {"ls-remote", hub.URL() + "/sample/repo-0001.git"});
  EXPECT_TRUE(err);
  git.Config.push_back({"http.extraHeader", "Authorization: Basic abc"});
  auto [allowed, allowed_err] =
      git.Run(Background(), "", {"ls-remote", hub.URL() + "/sample/repo-0001.git"});
  EXPECT_FALSE(allowed_err) << allowed_err.Message();
}

// The real git-lfs client fetches a private repository's objects through
// the batch API with the repository's token, sent as git sends it; a
// forgotten object is the batch API's 404.
TEST(FakeHubTest, LFSObjectsDownloadThroughTheBatchAPI) {
  stw::testing::TempDir dir;
  FakeHub hub((dir / "repos").string());
  hub.AddToken("t0k", "octo");
  RepoMeta meta;
  meta.owner = "octo";
  meta.name = "models";
  meta.is_private = true;
  const std::string content = "weights " + std::string(1000, 'w') + "\n";
  const std::string pointer = hub.AddLFSObject("octo", "models", content);
  const std::string oid = crypto::Sha256Hex(content);
  stw::testing::ServeRepo(
      hub, (dir / "work").string(), meta,
      {{".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"}, {"model.bin", pointer}});
  hub.Start();

  gitexec::Runner git = stw::testing::FixtureGit();
  git.Env.push_back("GIT_LFS_SKIP_SMUDGE=1");
  gitexec::Runner with_token = git;
  with_token.Config.push_back(gitexec::BasicAuthHeader(hub.URL(), "t0k"));
  const std::string clone = (dir / "clone").string();
  ASSERT_TRUE(
      with_token.Exec(Background(), "", {"clone", "--quiet", hub.URL() + "/octo/models.git", clone})
          .has_value());
  EXPECT_FALSE(git.Exec(Background(), clone, {"lfs", "fetch", "--all"}).has_value());
  EXPECT_EQ(hub.LFSDownloads(), 0);
  auto fetched = with_token.Exec(Background(), clone, {"lfs", "fetch", "--all"});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  EXPECT_EQ(hub.LFSDownloads(), 1);
  EXPECT_EQ(stw::testing::ReadFile(dir / "clone/.git/lfs/objects" / oid.substr(0, 2) /
                                   oid.substr(2, 2) / oid),
            content);

  hub.RemoveLFSObject("octo", "models", oid);
  const std::string again = (dir / "again").string();
  ASSERT_TRUE(
      with_token.Exec(Background(), "", {"clone", "--quiet", hub.URL() + "/octo/models.git", again})
          .has_value());
  auto missing = with_token.Exec(Background(), again, {"lfs", "fetch", "--all"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("does not exist"));
}

// An asset downloads through the API's redirect to a signed media address,
// which refuses the API's Authorization header.
TEST(FakeHubTest, ReleaseAssetsRedirectToMediaThatTakesNoAuthorization) {
  stw::testing::TempDir dir;
  FakeHub hub((dir / "repos").string());
  RepoMeta meta;
  meta.owner = "octo";
  meta.name = "tool";
  hub.AddRepo(meta);
  hub.AddToken("t0k", "octo");
  Metadata metadata;
  metadata.releases = {{7, "v1", "One", "Notes."}, {8, "v2", "Two", "Notes."}};
  hub.SetMetadata("octo", "tool", metadata);
  const int64_t first = hub.AddReleaseAsset("octo", "tool", 7, "tool.tar.gz", "one");
  const int64_t second = hub.AddReleaseAsset("octo", "tool", 8, "tool.tar.gz", "two");
  hub.Start();

  httplib::Client client("127.0.0.1", std::stoi(hub.URL().substr(hub.URL().rfind(':') + 1)));
  const auto listing = client.Get("/repos/octo/tool/releases");
  ASSERT_TRUE(listing);
  EXPECT_THAT(listing->body,
              HasSubstr("/repos/octo/tool/releases/assets/" + std::to_string(first)));
  const httplib::Headers octet = {{"Accept", "application/octet-stream"},
                                  {"Authorization", "Bearer t0k"}};
  const auto redirect =
      client.Get("/repos/octo/tool/releases/assets/" + std::to_string(second), octet);
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->status, 302);
  const std::string location = redirect->get_header_value("Location");
  ASSERT_TRUE(location.starts_with(hub.URL() + "/release-media/")) << location;
  const std::string media = location.substr(hub.URL().size());
  const auto forwarded = client.Get(media, {{"Authorization", "Bearer t0k"}});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 400);
  const auto downloaded = client.Get(media);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->status, 200);
  EXPECT_EQ(downloaded->body, "two");
  EXPECT_EQ(hub.AssetDownloads(), 1);
  const auto forged = client.Get("/release-media/" + std::to_string(first) + "?sig=00");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
}

// Recording keeps the REST traffic, each request with the headers a check
// reads and its answer, and leaves out git's traffic and every token.
TEST(FakeHubTest, RecordsEveryRESTRequestAndItsAnswerAndNothingElse) {
  stw::testing::TempDir dir;
  FakeHub hub((dir / "repos").string());
  hub.Generate(1);
  hub.AddToken("t0k", "octo");
  hub.RecordTo((dir / "recorded").string());
  hub.Start();
  httplib::Client client("127.0.0.1", std::stoi(hub.URL().substr(hub.URL().rfind(':') + 1)));
  const httplib::Headers headers{{"Accept", "application/vnd.github+json"},
                                 {"X-GitHub-Api-Version", "2022-11-28"},
                                 {"Authorization", "Bearer t0k"}};
  ASSERT_EQ(client.Get("/orgs/sample/repos?per_page=100", headers)->status, 200);
  ASSERT_EQ(client.Get("/repos/sample/missing", headers)->status, 404);
  stw::testing::MustGit("", {"ls-remote", hub.URL() + "/sample/repo-0001.git"});
  hub.Stop();

  std::vector<nlohmann::json> lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "recorded")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0]["process"].get<std::string>(), HasSubstr("stw_fakehub_test"));
  EXPECT_EQ(lines[1]["method"], "GET");
  EXPECT_EQ(lines[1]["path"], "/orgs/sample/repos");
  EXPECT_EQ(lines[1]["query"], nlohmann::json::parse(R"([["per_page", "100"]])"));
  EXPECT_EQ(lines[1]["headers"]["accept"], "application/vnd.github+json");
  EXPECT_EQ(lines[1]["headers"]["x-github-api-version"], "2022-11-28");
  EXPECT_EQ(lines[1]["status"], 200);
  EXPECT_EQ(lines[1]["body"]["json"][0]["full_name"], "sample/repo-0001");
  EXPECT_EQ(lines[1]["scripted"], false);
  EXPECT_EQ(lines[2]["status"], 404);
  EXPECT_EQ(lines[2]["body"]["json"]["message"], "Not Found");
  for (const auto& line : lines) EXPECT_THAT(line.dump(), Not(HasSubstr("t0k")));
}

}  // namespace
}  // namespace stw::fakehub
