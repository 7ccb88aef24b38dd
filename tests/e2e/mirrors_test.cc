// Kept mirrors by the built program: a changed repository is fetched into
// its mirror, a mirror that cannot be trusted is cloned again, a pruned
// repository's mirror (and its chain of archives) goes with it, and
// BACKUP_CACHE=false keeps none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "tests/e2e/age_key.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using stw::testing::MustGit;
using ::testing::HasSubstr;
using ::testing::Not;

class MirrorsTest : public LocalBackupTest {
 protected:
  fs::path Mirror(const std::string& name) const { return dir_ / "mirrors" / (name + ".git"); }

  // The branches and tags of octo/<name> on the fake GitHub, or of a
  // repository restored.
  static std::string Refs(const std::string& repository) {
    return MustGit(repository, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads",
                                "refs/tags"});
  }
  std::string Source(const std::string& name) const { return Refs(hub_.RepoDir("octo", name)); }
  // octo/<name> restored from what the state records.
  std::string Restored(const std::string& name) {
    const fs::path to = dir_ / "restored";
    const Outcome restored = Worker({"restore", "--to", to.string(), "--force", "octo/" + name});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    return Refs((to / "octo" / (name + ".git")).string());
  }
};

TEST_F(MirrorsTest, ChangedRepositoryIsFetchedIntoItsMirror) {
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(fs::exists(Mirror("octo__alpha")) && fs::exists(Mirror("octo__beta")));
  EXPECT_TRUE(fs::exists(Mirror("octo__empty")));  // followed for its first push
  // The address, and the token a private one would carry, stay off the disk.
  EXPECT_THAT(stw::testing::ReadFile(Mirror("octo__alpha") / "config"), Not(HasSubstr(hub_.URL())));

  const Outcome dry = Worker({"run", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Mirrors kept in " + (dir_ / "mirrors").string() + ": 3 ("));

  PushChange("alpha", "one more line\n", "2026-03-02T00:00:00Z");
  MustGit(hub_.RepoDir("octo", "alpha"), {"tag", "v1", "main"});
  const Outcome changed = Worker({"run"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(changed.err, Not(HasSubstr("Mirror cloned afresh")));
  EXPECT_THAT(changed.err, HasSubstr(R"("fetched_bytes":)"));
  EXPECT_EQ(Restored("alpha"), Source("alpha"));

  // A mirror left half updated is not trusted: it is cloned again, and the
  // run says so.
  std::ofstream(Mirror("octo__alpha") / "stowline-updating");
  PushChange("alpha", "and another\n", "2026-03-03T00:00:00Z");
  const Outcome renewed = Worker({"run"});
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_THAT(renewed.err, HasSubstr("Mirror cloned afresh"));
  EXPECT_THAT(renewed.err, HasSubstr("an earlier update of it did not finish"));
  EXPECT_FALSE(fs::exists(Mirror("octo__alpha") / "stowline-updating"));
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

// A mirror's name depends on neither the format nor the encryption:
// turning encryption on or off fetches into the same mirror, and a mirror
// an earlier worker named after the encrypted key is adopted, not cloned
// again.
TEST_F(MirrorsTest, TogglingEncryptionKeepsTheMirror) {
  const AgeKey key = MakeAgeKey(dir_ / "keys" / "backup.txt");
  const std::vector<std::string> encrypted = {"BACKUP_ENCRYPT_RECIPIENTS=" + key.recipient};
  ASSERT_EQ(Worker({"run"}).status, 0);
  // A file no clone would have: it stays only in a mirror fetched into.
  const fs::path marker = Mirror("octo__alpha") / "kept-by-this-test";
  std::ofstream(marker) << "here";
  const fs::path former = Mirror("octo__alpha.bundle.age");
  struct Step {
    std::string what;
    std::vector<std::string> settings;
    bool formerly_named = false;
  };
  const std::vector<Step> steps = {{"encryption turned on", encrypted},
                                   {"encryption turned off", {}},
                                   {"a mirror named after the encrypted key", encrypted, true}};
  int day = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.formerly_named) fs::rename(Mirror("octo__alpha"), former);
    PushChange("alpha", step.what + "\n", "2026-03-0" + std::to_string(++day) + "T00:00:00Z");
    const Outcome run = Worker({"run"}, step.settings);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("Mirror cloned afresh")));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(former));
  }
  const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string(), "octo/alpha"},
                                  {"BACKUP_DECRYPT_IDENTITY=" + key.file});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(Refs((dir_ / "restored" / "octo" / "alpha.git").string()), Source("alpha"));
}

// Every byte under the mirrors directory, to look for what must not be there.
std::string AllBytesUnder(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) all += stw::testing::ReadFile(entry.path());
  }
  return all;
}

// A first clone's cost is what it fetched: a mirror runs no hooks, so it
// holds none of git's samples, and fetched_bytes is its size on disk.
TEST_F(MirrorsTest, AFirstCloneHoldsNoHookSamplesAndCountsWhatItFetched) {
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  int64_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Mirror("octo__alpha"))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".sample")) << entry.path();
    if (entry.is_regular_file()) on_disk += static_cast<int64_t>(entry.file_size());
  }
  const std::string marker = R"("repository":"octo/alpha","key":"octo__alpha.bundle")";
  std::string line;
  for (const auto& l : text::Split(first.err, '\n')) {
    if (l.find(marker) != std::string::npos) line = l;
  }
  ASSERT_THAT(line, HasSubstr(R"("msg":"Archive stored")")) << first.err;
  EXPECT_THAT(line, HasSubstr(R"("fetched_bytes":)" + std::to_string(on_disk) + ","))
      << line << " on disk " << on_disk;
}

TEST_F(MirrorsTest, APrivateRepositorysMirrorHoldsNoToken) {
  ServeSecret("tok-mirror-e2e");
  const std::vector<std::string> token = {"GITHUB_TOKEN_PERSONAL=tok-mirror-e2e"};
  ASSERT_EQ(Worker({"run"}, token).status, 0);
  PushChange("secret", "more\n", "2026-03-02T00:00:00Z");
  const Outcome fetched = Worker({"run"}, token);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_THAT(fetched.err, HasSubstr(R"("repository":"octo/secret")"));
  ASSERT_TRUE(fs::exists(Mirror("octo__secret")));
  const std::string all = AllBytesUnder(dir_ / "mirrors");
  EXPECT_THAT(all, Not(HasSubstr("tok-mirror-e2e")));
  EXPECT_THAT(all, Not(HasSubstr(crypto::Base64Encode("x-access-token:tok-mirror-e2e"))));
}

TEST_F(MirrorsTest, AKillDuringAFetchLeavesAMirrorTheNextRunDoesNotTrust) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  PushChange("alpha", "pushed\n", "2026-03-02T00:00:00Z");
  // A git whose fetch hangs, so that the worker is killed in the middle of it.
  const fs::path fetching = dir_ / "fetching";
  dir_.Write("bin/git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = fetch ] && { echo $$ > '" +
                            fetching.string() +
                            "'; exec sleep 60; }; done\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(dir_ / "bin/git", fs::perms::owner_all);
  std::atomic<int> worker{0};
  std::thread killer([&] {
    for (int i = 0; i < 600 && !fs::exists(fetching); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (worker.load() > 0 && fs::exists(fetching)) kill(worker.load(), SIGKILL);
  });
  const std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
  const Outcome killed = Worker({"run", "--only", "octo/alpha"}, {"PATH=" + path},
                                [&worker](int pid) { worker = pid; });
  killer.join();
  ASSERT_TRUE(fs::exists(fetching)) << killed.err;
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  kill(std::stoi(stw::testing::ReadFile(fetching)), SIGKILL);  // the orphaned fetch
  EXPECT_TRUE(fs::exists(Mirror("octo__alpha") / "stowline-updating"));

  const Outcome next = Worker({"run"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.err, HasSubstr("an earlier update of it did not finish"));
  EXPECT_EQ(Restored("alpha"), Source("alpha"));
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

TEST_F(MirrorsTest, PrunedRepositoryTakesItsMirrorAndTheCacheCanBeOff) {
  const std::vector<std::string> prune = {"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"};
  ASSERT_EQ(Worker({"run"}).status, 0);
  PushChange("beta", "change\n", "2026-03-02T00:00:00Z");
  ASSERT_EQ(Worker({"run"}).status, 0);
  const fs::path increment = dir_ / "archives" / "octo__beta.bundle.inc-0001";
  ASSERT_TRUE(fs::exists(increment));
  hub_.RemoveRepo("octo", "beta");
  ASSERT_EQ(Worker({"run"}, prune).status, 0);  // missing
  EXPECT_TRUE(fs::exists(Mirror("octo__beta")));
  const Outcome pruned = Worker({"run"}, prune);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("Archive pruned"));
  EXPECT_FALSE(fs::exists(Mirror("octo__beta")));
  EXPECT_TRUE(fs::exists(Mirror("octo__alpha")));
  // The archive goes with its chain.
  for (const auto& entry : fs::directory_iterator(dir_ / "archives"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("octo__beta.")) << entry.path();

  // Without the cache every archive comes from a fresh clone, and nothing is
  // kept or shown.
  fs::remove_all(dir_ / "mirrors");
  PushChange("alpha", "change\n", "2026-03-02T00:00:00Z");
  const Outcome off = Worker({"run"}, {"BACKUP_CACHE=false"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_THAT(off.err, HasSubstr("Archive stored"));
  EXPECT_THAT(off.err, Not(HasSubstr("fetched_bytes")));
  EXPECT_FALSE(fs::exists(dir_ / "mirrors"));
  EXPECT_THAT(Worker({"run", "--dry-run"}, {"BACKUP_CACHE=false"}).out, Not(HasSubstr("Mirrors")));
}

}  // namespace
}  // namespace stw::e2e
