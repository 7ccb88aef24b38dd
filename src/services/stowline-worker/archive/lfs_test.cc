#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/archive/maker.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class LFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.AddToken("t0k", "octo");
    fakehub::RepoMeta meta;
    meta.owner = "octo";
    meta.name = "models";
    meta.is_private = true;
    const std::string attributes = "*.bin filter=lfs diff=lfs merge=lfs -text\n";
    // One object only in the history, one on the branch, one whose content
    // the server lost.
    stw::testing::GitRepo work = stw::testing::ServeRepo(
        hub_, (dir_ / "work").string(), meta,
        {{".gitattributes", attributes}, {"old.bin", hub_.AddLFSObject("octo", "models", old_)}});
    const std::string lost = "lost weights\n";
    work.Commit({{"old.bin", ""},
                 {"model.bin", hub_.AddLFSObject("octo", "models", current_)},
                 {"lost.bin", hub_.AddLFSObject("octo", "models", lost)}},
                "new weights");
    hub_.RemoveLFSObject("octo", "models", crypto::Sha256Hex(lost));
    stw::testing::MustGit(
        work.dir(), {"push", "--quiet", "--force", hub_.RepoDir("octo", "models"), "HEAD:main"});
    fakehub::RepoMeta plain;
    plain.owner = "octo";
    plain.name = "plain";
    stw::testing::ServeRepo(hub_, (dir_ / "plain").string(), plain, {{"README.md", "hi\n"}});
    hub_.Start();
    maker_.Git = stw::testing::FixtureGit();
    maker_.Retry = {2, 1ms, 5ms};
    maker_.TempDir = (dir_ / "tmp").string();
    maker_.LFS = true;
    maker_.LFSHTTP = http::NewClient();
  }

  Source SourceOf(const std::string& name, bool token) const {
    const std::string url = hub_.URL() + "/octo/" + name + ".git";
    Source source{"octo/" + name, name, url, {}, {}};
    if (token) {
      source.Config = {gitexec::BasicAuthHeader(hub_.URL(), "t0k")};
      source.Secrets = {"t0k"};
    }
    return source;
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
  Maker maker_;
  const std::string old_ = "old weights " + std::string(500, 'o') + "\n";
  const std::string current_ = "current weights " + std::string(900, 'c') + "\n";
};

// Every ref's history is fetched, into a fresh clone or the kept mirror;
// the object the server lost is counted, not a failure.
TEST_F(LFSTest, EveryObjectOfTheHistoryIsFetchedAndALostOneIsCounted) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirror" : "fresh clone");
    maker_.MirrorDir = mirrored ? (dir_ / "mirrors").string() : "";
    auto made =
        maker_.Make(Background(), SourceOf("models", true), "bundle", "octo__models.bundle");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ASSERT_TRUE(made->LFS.has_value());
    EXPECT_EQ(made->LFS->MissingOnServer, 1);
    std::map<std::string, std::string> present;
    for (const LFSObject& object : made->LFS->Present) {
      present[object.OID] = stw::testing::ReadFile(object.Path);
      EXPECT_EQ(object.Size, static_cast<int64_t>(present[object.OID].size()));
    }
    EXPECT_EQ(present,
              (std::map<std::string, std::string>{{crypto::Sha256Hex(old_), old_},
                                                  {crypto::Sha256Hex(current_), current_}}));
  }
  EXPECT_EQ(hub_.LFSDownloads(), 4);  // the two the server has, into each
  // The mirror keeps what it fetched: its next archive downloads nothing.
  auto again = maker_.Make(Background(), SourceOf("models", true), "bundle", "octo__models.bundle");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->LFS->Present.size(), 2u);
  EXPECT_EQ(hub_.LFSDownloads(), 4);
}

// A server that fails the batch API fails the archive, never counts its
// objects missing; a repository without LFS fetches nothing.
TEST_F(LFSTest, AFailingServerFailsTheArchiveAndARepositoryWithoutLFSCostsNothing) {
  hub_.AddFault("/octo/models.git/info/lfs", {.status = 503});
  auto refused = maker_.Make(Background(), SourceOf("models", true), "bundle", "octo__m.bundle");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("LFS batch API answered 503"));
  hub_.ClearFaults();
  auto plain = maker_.Make(Background(), SourceOf("plain", false), "bundle", "octo__plain.bundle");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_TRUE(plain->LFS->Present.empty());
  EXPECT_EQ(plain->LFS->MissingOnServer, 0);
  EXPECT_EQ(hub_.LFSDownloads(), 0);
}

}  // namespace
}  // namespace stw::archive
