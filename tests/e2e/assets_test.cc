// Release assets by the built program: with BACKUP_RELEASE_ASSETS, each
// asset of each release is downloaded once through GitHub's redirect,
// stored under its release and asset ids, checked by verify and restored
// under its release's tag; a download cut short or killed stores nothing,
// and the next run completes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/text/quote.h"
#include "tests/e2e/age_key.h"
#include "tests/e2e/every_sink.h"
#include "tests/e2e/local_backup.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AssetsTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    fakehub::Metadata m;
    m.releases = {{7, "v1", "One", ""}, {8, "v2", "Two", ""}};
    hub_.SetMetadata("octo", "alpha", m);
    first_ = hub_.AddReleaseAsset("octo", "alpha", 7, "tool.tar.gz", "first build");
    second_ = hub_.AddReleaseAsset("octo", "alpha", 8, "tool.tar.gz", "second build");
    settings_ = {"BACKUP_RELEASE_ASSETS=true"};
  }

  fs::path Stored(int64_t release, int64_t asset) const {
    return dir_ / "archives" /
           ("octo__alpha.asset-" + std::to_string(release) + "-" + std::to_string(asset));
  }

  static std::string LogLine(const std::string& log, const std::string& message) {
    const size_t at = log.find("\"msg\":\"" + message + "\"");
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
  }

  int64_t first_ = 0, second_ = 0;
};

// Two releases with an asset of the same name are two stored assets, each
// restored under its tag; nothing is downloaded again while the releases
// are unchanged; verify reads every asset and finds a changed byte.
TEST_F(AssetsTest, EachAssetIsStoredOnceVerifiedAndRestoredUnderItsRelease) {
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(LogLine(first.err, "Release assets finished"),
              HasSubstr(R"("in_scope":3,"backed_up":1,"unchanged":2,"too_large":0,"failed":0)"))
      << first.err;
  EXPECT_EQ(Read(Stored(7, first_)), "first build");
  EXPECT_EQ(Read(Stored(8, second_)), "second build");
  EXPECT_THAT(Read(Stored(8, second_).string() + ".sha256"), HasSubstr(" octo__alpha.asset-8-"));
  EXPECT_EQ(hub_.AssetDownloads(), 2);
  const auto written = fs::last_write_time(dir_ / "archives" / "octo__alpha.assets.json");

  const Outcome again = Worker({"run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(LogLine(again.err, "Release assets finished"),
              HasSubstr(R"("backed_up":0,"unchanged":3)"))
      << again.err;
  EXPECT_THAT(LogLine(again.err, "Release assets finished"), HasSubstr(R"("requests":3)"));
  EXPECT_EQ(hub_.AssetDownloads(), 2);
  EXPECT_EQ(fs::last_write_time(dir_ / "archives" / "octo__alpha.assets.json"), written);

  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string()});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(Read(restored / "octo/alpha.assets/v1/tool.tar.gz"), "first build");
  EXPECT_EQ(Read(restored / "octo/alpha.assets/v2/tool.tar.gz"), "second build");

  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("2 release assets checked")) << verified.out;
  std::ofstream(Stored(8, second_), std::ios::binary | std::ios::trunc) << "second bui1d";
  const Outcome damaged = Worker({"verify"});
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_THAT(damaged.out, HasSubstr("asset v2/tool.tar.gz (octo__alpha.asset-8-")) << damaged.out;
  EXPECT_THAT(damaged.out, HasSubstr("run --only octo/alpha --force")) << damaged.out;
}

// A download killed part-way or cut short leaves no stored asset and
// records nothing; the next run completes it. One over the size limit is
// named and skipped; a failed download fails the run.
TEST_F(AssetsTest, NoPartialDownloadIsEverStoredAndTheNextRunCompletesIt) {
  hub_.AddFault("/release-media/", {.status = 500, .delay = std::chrono::seconds(5), .times = 1});
  int pid = 0;
  std::string seen;
  const Outcome killed = Worker(
      {"run"}, {}, [&pid](int started) { pid = started; },
      [&](const std::string& err) {
        seen += err;
        if (seen.find("Reading release assets") != std::string::npos && pid > 0) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          kill(pid, SIGKILL);
          pid = 0;
        }
      });
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_FALSE(fs::exists(Stored(7, first_)));
  EXPECT_FALSE(fs::exists(Stored(8, second_)));
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.assets.json"));
  hub_.ClearFaults();

  hub_.AddFault("/release-media/", {.status = 200, .body = "first", .times = 1});
  const Outcome cut = Worker({"run"});
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("Release assets backup failed")) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("ended after 5 of")) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("release assets failed: 1")) << cut.err;
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.assets.json"));

  const Outcome limited = Worker({"run"}, {"BACKUP_ASSET_MAX_SIZE=11"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_THAT(LogLine(limited.err, "Release asset skipped: larger than BACKUP_ASSET_MAX_SIZE"),
              HasSubstr(R"("asset":"v2/tool.tar.gz","size_bytes":12,"limit_bytes":11)"))
      << limited.err;
  EXPECT_EQ(Read(Stored(7, first_)), "first build");
  EXPECT_FALSE(fs::exists(Stored(8, second_)));

  const Outcome completed = Worker({"run"});
  ASSERT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(Read(Stored(8, second_)), "second build");
  EXPECT_EQ(hub_.AssetDownloads(), 2);  // the first only once
  EXPECT_EQ(Worker({"verify"}).status, 0);
}

// The assets go missing with their repository and are pruned with it;
// without the setting nothing of this exists; a bad size is a
// configuration problem.
TEST_F(AssetsTest, PrunedWithTheirRepositoryAndOffByDefault) {
  const Outcome off = Worker({"run"}, {"BACKUP_RELEASE_ASSETS="});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_THAT(off.err, Not(HasSubstr("Release assets")));
  EXPECT_EQ(hub_.AssetDownloads(), 0);
  const Outcome bad = Worker({"run"}, {"BACKUP_ASSET_MAX_SIZE=2GB"});
  EXPECT_NE(bad.status, 0);
  EXPECT_THAT(bad.err, HasSubstr("BACKUP_ASSET_MAX_SIZE")) << bad.err;

  ASSERT_EQ(Worker({"run"}).status, 0);
  ASSERT_TRUE(fs::exists(Stored(7, first_)));
  hub_.RemoveRepo("octo", "alpha");
  const std::vector<std::string> prune = {"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"};
  const Outcome missing = Worker({"run"}, prune);
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_TRUE(fs::exists(Stored(7, first_)));
  const Outcome pruned = Worker({"run"}, prune);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("Release assets pruned: their repository has been missing"));
  EXPECT_FALSE(fs::exists(Stored(7, first_)));
  EXPECT_FALSE(fs::exists(Stored(8, second_)));
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.assets.json"));
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.bundle"));
}

// GitHub may stream an asset from its API with 200 instead of redirecting:
// it is stored, verified and restored as a redirected one, and a stream cut
// short stores nothing.
TEST_F(AssetsTest, AssetsTheAPIStreamsWith200AreStoredVerifiedAndRestored) {
  hub_.StreamAssets(true);
  hub_.AddFault("/repos/octo/alpha/releases/assets/", {.status = 200, .body = "first", .times = 1});
  const Outcome cut = Worker({"run"});
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("download from GitHub: ended after 5 of")) << cut.err;
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.assets.json"));

  const Outcome run = Worker({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(LogLine(run.err, "Release assets finished"), HasSubstr(R"("failed":0)")) << run.err;
  EXPECT_EQ(Read(Stored(7, first_)), "first build");
  EXPECT_EQ(Read(Stored(8, second_)), "second build");
  EXPECT_EQ(hub_.AssetDownloads(), 2);
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("2 release assets checked")) << verified.out;
  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string()});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(Read(restored / "octo/alpha.assets/v1/tool.tar.gz"), "first build");
  EXPECT_EQ(Read(restored / "octo/alpha.assets/v2/tool.tar.gz"), "second build");
}

// The requests of the last run to paths starting with prefix.
int64_t Asked(const fakehub::FakeHub& hub, const std::string& prefix) {
  const auto requests = hub.Requests();
  return std::count_if(requests.begin(), requests.end(),
                       [&prefix](const auto& request) { return request.path.starts_with(prefix); });
}

// With metadata and release assets both read, each run reads a
// repository's releases listing once for both, and its entity tag keeps
// an unchanged listing a 304 for each.
TEST_F(AssetsTest, OneReadingOfTheReleasesServesMetadataAndAssets) {
  settings_.push_back("BACKUP_METADATA=releases");
  for (const char* run : {"first", "unchanged"}) {
    hub_.ClearRequests();
    const Outcome outcome = Worker({"run"});
    ASSERT_EQ(outcome.status, 0) << run << outcome.err;
    EXPECT_EQ(Asked(hub_, "/repos/octo/alpha/releases?"), 1) << run;
    EXPECT_EQ(Asked(hub_, "/repos/octo/beta/releases?"), 1) << run;
  }
  EXPECT_THAT(Unpacked("octo__alpha.metadata.tgz", "releases.json"), HasSubstr(R"("v2")"));
  EXPECT_EQ(hub_.AssetDownloads(), 2);
  hub_.AddReleaseAsset("octo", "alpha", 8, "notes.txt", "notes");
  hub_.ClearRequests();
  const Outcome changed = Worker({"run"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(Asked(hub_, "/repos/octo/alpha/releases?"), 1);
  EXPECT_THAT(Unpacked("octo__alpha.metadata.tgz", "releases.json"), HasSubstr("notes.txt"));
  EXPECT_EQ(hub_.AssetDownloads(), 3);
}

// GitHub's releases listing serves only the newest 1,000 releases: every
// older one is still kept, in the metadata and with its assets, run after
// run, each read by its tag only when the listing changed.
TEST_F(AssetsTest, EveryReleasePastTheListingsCapIsKept) {
  settings_.push_back("BACKUP_METADATA=releases");
  fakehub::Metadata m;
  for (int64_t id = 1; id <= 1050; ++id)
    m.releases.push_back({id, "v" + std::to_string(id), "", ""});
  hub_.SetMetadata("octo", "alpha", m);
  const int64_t oldest = hub_.AddReleaseAsset("octo", "alpha", 3, "old.bin", "old build");
  const int64_t newest = hub_.AddReleaseAsset("octo", "alpha", 1000, "new.bin", "new build");
  const auto releases_kept = [this] {
    const std::string listing = Unpacked("octo__alpha.metadata.tgz", "releases.json");
    int64_t count = 0;
    for (size_t at = listing.find("\"tag_name\""); at != std::string::npos;
         at = listing.find("\"tag_name\"", at + 1))
      ++count;
    return count;
  };

  hub_.ClearRequests();
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(releases_kept(), 1050);
  EXPECT_EQ(Read(Stored(3, oldest)), "old build");
  EXPECT_EQ(Read(Stored(1000, newest)), "new build");
  EXPECT_EQ(Asked(hub_, "/repos/octo/alpha/releases/tags/"), 50);
  EXPECT_GE(Asked(hub_, "/repos/octo/alpha/tags?"), 1);  // nothing known yet

  hub_.ClearRequests();
  const Outcome unchanged = Worker({"run"});
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  EXPECT_EQ(Asked(hub_, "/repos/octo/alpha/releases"), 1);  // a 304
  EXPECT_EQ(Asked(hub_, "/repos/octo/alpha/tags"), 0);

  // A new release pushes one more out of the listing: the tags the last
  // reading found are read, and no tags listing is needed.
  hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& edited) {
    edited.releases.push_back({1051, "v1051", "", ""});
  });
  hub_.ClearRequests();
  const Outcome grown = Worker({"run"});
  ASSERT_EQ(grown.status, 0) << grown.err;
  EXPECT_EQ(releases_kept(), 1051);
  EXPECT_EQ(Asked(hub_, "/repos/octo/alpha/releases/tags/"), 51);
  EXPECT_EQ(Asked(hub_, "/repos/octo/alpha/tags"), 0);
  EXPECT_EQ(hub_.AssetDownloads(), 2);
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  const fs::path restored = dir_ / "restored";
  ASSERT_EQ(Worker({"restore", "--to", restored.string(), "octo/alpha#assets"}).status, 0);
  EXPECT_EQ(Read(restored / "octo/alpha.assets/v3/old.bin"), "old build");
}

// A tag and an asset name longer than a file name can be (100 CJK
// characters are 300 bytes; a name holds 255) are backed up and verified
// like any, and restored under a readable start and a digest of the whole
// name, said so; every other asset restores as before. Its notes, cut
// inside an emoji (half a surrogate pair), do not keep it from being read.
TEST_F(AssetsTest, NamesTooLongForAFileAreShortenedOnRestore) {
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\u767c";
  hub_.EditMetadata("octo", "alpha", [&](fakehub::Metadata& m) {
    m.releases.push_back({9, long_name, "Long", "Cut \xED\xA0\xBD"});
  });
  hub_.AddReleaseAsset("octo", "alpha", 9, long_name + ".tar.gz", "long build");
  const Outcome run = Worker({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("3 release assets checked")) << verified.out;

  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string(), "octo/alpha#assets"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  const fs::path assets = restored / "octo/alpha.assets";
  EXPECT_EQ(Read(assets / "v1/tool.tar.gz"), "first build");
  EXPECT_EQ(Read(assets / "v2/tool.tar.gz"), "second build");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(assets)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 3u);
  std::erase_if(files, [](const fs::path& p) { return p.filename() == "tool.tar.gz"; });
  ASSERT_EQ(files.size(), 1u);
  const fs::path shortened = fs::relative(files[0], assets);
  EXPECT_EQ(Read(files[0]), "long build");
  for (const auto& part : shortened) {
    const std::string name = part.string();
    EXPECT_LE(name.size(), 255u) << name;
    // Cut between characters, never inside one: the start reads as the name.
    EXPECT_TRUE(name.starts_with(long_name.substr(0, 210))) << name;
    for (std::string_view rest = name; !rest.empty();) {
      const text::DecodedRune rune = text::DecodeRune(rest);
      ASSERT_TRUE(rune.valid()) << name;
      rest.remove_prefix(static_cast<size_t>(rune.width));
    }
  }
  // Stable and told: the same place again, and the line that says where.
  EXPECT_THAT(restore.out, HasSubstr(text::Quote(long_name + "/" + long_name + ".tar.gz") +
                                     " is restored as " + text::Quote(files[0].string())))
      << restore.out;
  EXPECT_THAT(restore.out, Not(HasSubstr("\"v1/tool.tar.gz\""))) << restore.out;
  const Outcome again = Worker({"restore", "--to", (dir_ / "again").string(), "octo/alpha#assets"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Read(dir_ / "again/octo/alpha.assets" / shortened), "long build");
}

int Sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class AssetsInEverySinkTest : public AssetsTest, public ::testing::WithParamInterface<SinkKind> {
 protected:
  void SetUp() override {
    AssetsTest::SetUp();
    settings_.insert(settings_.end(), sink_.Settings().begin(), sink_.Settings().end());
  }
  SinkUnderTest sink_{GetParam(), dir_};
};

// Encrypted, the assets leave the machine only as age files that the real
// age opens; restore decrypts them with the identity.
TEST_P(AssetsInEverySinkTest, EncryptedAssetsOpenWithTheRealAgeAndRestore) {
  const AgeKey age = MakeAgeKey(dir_ / "key.txt");
  const std::string& key = age.file;
  const Outcome run = Worker({"run"}, {"BACKUP_ENCRYPT_RECIPIENTS=" + age.recipient});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string stored = "octo__alpha.asset-8-" + std::to_string(second_) + std::string(".age");
  const fs::path sealed = sink_.Fetch(stored);
  EXPECT_THAT(Read(sealed), HasSubstr("age-encryption.org/v1"));
  const fs::path opened = dir_ / "opened";
  ASSERT_EQ(Sh("age -d -i " + key + " -o " + opened.string() + " " + sealed.string()), 0);
  EXPECT_EQ(Read(opened), "second build");

  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string(), "octo/alpha#assets"},
                                 {"BACKUP_DECRYPT_IDENTITY=" + key});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(Read(restored / "octo/alpha.assets/v1/tool.tar.gz"), "first build");
  EXPECT_EQ(Read(restored / "octo/alpha.assets/v2/tool.tar.gz"), "second build");
}

INSTANTIATE_TEST_SUITE_P(Sinks, AssetsInEverySinkTest,
                         ::testing::Values(SinkKind::kLocal, SinkKind::kGit, SinkKind::kS3),
                         SinkName);

}  // namespace
}  // namespace stw::e2e
