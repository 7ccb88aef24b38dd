// The engine with the real archive maker, local sink and SQLite state file,
// against repositories served by the fake GitHub.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/stowline-worker/engine/engine.h"
#include "services/stowline-worker/sink/local.h"
#include "tests/support/git_fixture.h"
#include "tests/support/hub_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EngineIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "archives");
    for (const char* name : {"alpha", "beta", "gamma"}) {
      fakehub::RepoMeta meta;
      meta.owner = "octo";
      meta.name = name;
      meta.pushed_at = "2026-03-01T00:00:00Z";
      stw::testing::ServeRepo(hub_, (dir_ / "work" / name).string(), meta,
                              {{"README.md", std::string("# ") + name + "\n"}});
    }
    hub_.Start();

    lister_.BaseURL = hub_.URL();
    lister_.Sources = {
        {"organization octo", "/orgs/octo/repos", {{"type", {"all"}}}, nullptr, false}};
    lister_.Log = logging::New("", "error", &log_);
    maker_.TempDir = (dir_ / "work-tmp").string();
    maker_.Retry = {1, {}, {}};
    auto local = sink::Local::NewLocal((dir_ / "archives").string());
    ASSERT_TRUE(local.has_value());
    auto store = state::SQLite::OpenSQLite(Background(), (dir_ / "app.db").string(), false);
    ASSERT_TRUE(store.has_value());

    engine_.Lister = [this](const Context& ctx) { return lister_.List(ctx); };
    engine_.Transport = [](const Context& ctx, const discovery::Repo& repo) {
      return discovery::Transport{"auto", ""}.CloneAddress(ctx, repo);
    };
    engine_.Archiver = [this](const Context& ctx, const archive::Source& source,
                              std::string_view format, std::string_view key,
                              const archive::Refs* base) {
      return maker_.Make(ctx, source, format, key, base);
    };
    engine_.Lookup = [this](const Context& ctx, std::string_view name) {
      return lister_.Lookup(ctx, name);
    };
    engine_.Sink = std::move(*local);
    engine_.State = std::move(*store);
    engine_.Log = logging::New("stowline-worker", "info", &log_);
  }

  Summary Run(Options options) {
    options.Format = "bundle";
    options.AllowPrivate = true;
    const RunOutcome out = engine_.Run(Background(), options);
    EXPECT_FALSE(out.Err) << out.Err.Message();
    EXPECT_TRUE(out.Summary.has_value());
    return out.Summary.value_or(Summary{});
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
  discovery::Lister lister_;
  archive::Maker maker_;
  Engine engine_;
  std::ostringstream log_;
};

TEST_F(EngineIntegrationTest, BacksUpThenSkipsThenFollowsPushesAndDeletions) {
  Summary first = Run({});
  EXPECT_EQ(first.BackedUp, 3);
  for (const char* key : {"octo__alpha.bundle", "octo__beta.bundle", "octo__gamma.bundle"}) {
    EXPECT_TRUE(fs::exists(dir_ / "archives" / key)) << key;
    EXPECT_TRUE(fs::exists(dir_ / "archives" / (std::string(key) + ".sha256"))) << key;
  }

  for (bool verify : {false, true}) {
    Summary again = Run({.VerifyContent = verify});
    EXPECT_EQ(again.BackedUp, 0);
    EXPECT_EQ(again.Unchanged, 3);
    EXPECT_EQ(again.StatOutcomes["match"], 3);
  }

  stw::testing::GitRepo work((dir_ / "work" / "beta").string());
  work.Commit({{"more.txt", "more"}}, "second");
  stw::testing::MustGit(work.dir(), {"push", "--quiet", hub_.RepoDir("octo", "beta"), "HEAD:main"});
  hub_.SetPushedAt("octo", "beta", "2026-03-02T00:00:00Z");
  Summary pushed = Run({});
  EXPECT_EQ(pushed.BackedUp, 1);
  EXPECT_EQ(pushed.Reasons["pushed"], 1);
  EXPECT_EQ(pushed.Outcomes["octo/beta"], "ok");
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__beta.bundle.prev"));

  hub_.RemoveRepo("octo", "gamma");
  Summary gone = Run({.PruneDeleted = true, .PruneAfter = 720h, .MaxDeletions = 5});
  EXPECT_EQ(gone.NewlyMissing, 1);
  EXPECT_EQ(gone.Pruned, 0);
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__gamma.bundle"));

  // A month later GitHub still answers 404: the archive is pruned, within the limits.
  engine_.Now = [] { return std::chrono::system_clock::now() + 31 * 24h; };
  Summary pruned = Run({.PruneDeleted = true, .PruneAfter = 720h, .MaxDeletions = 5});
  EXPECT_EQ(pruned.Pruned, 1);
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__gamma.bundle"));
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__alpha.bundle"));

  // Nothing is ever deleted when the limit forbids it.
  hub_.RemoveRepo("octo", "alpha");
  Run({.PruneDeleted = true, .PruneAfter = 720h, .MaxDeletions = 0});
  Summary limited = Run({.PruneDeleted = true, .PruneAfter = 720h, .MaxDeletions = 0});
  EXPECT_EQ(limited.Pruned, 0);
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__alpha.bundle"));
}

}  // namespace
}  // namespace stw::engine
