#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/githubapi/requests_made.h"
#include "platform/text/quote.h"
#include "services/stowline-worker/assets/fetcher.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::assets {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.AddToken("tok", "octo");
    hub_.AddRepo({.owner = "octo", .name = "tool", .has_git = false});
    fakehub::Metadata m;
    m.releases = {{7, "v1", "One", ""}, {8, "v2", "Two", ""}};
    hub_.SetMetadata("octo", "tool", m);
    first_ = hub_.AddReleaseAsset("octo", "tool", 7, "tool.tar.gz", "one");
    second_ = hub_.AddReleaseAsset("octo", "tool", 8, "tool.tar.gz", "second");
    hub_.Start();
    api_ = githubapi::Client::New({.BaseURL = hub_.URL(), .Token = "tok"}).value();
  }

  Job NewJob(Manifest previous = {}) {
    Job job;
    job.Owner = "octo";
    job.Name = "tool";
    job.Previous = std::move(previous);
    job.KeyOf = [](int64_t release, int64_t asset) -> Result<std::string> {
      return "octo__tool.asset-" + std::to_string(release) + "-" + std::to_string(asset);
    };
    job.NewDir = [this]() -> Result<std::string> {
      const std::string dir = (dir_ / ("dl" + std::to_string(++dirs_))).string();
      fs::create_directories(dir);
      return dir;
    };
    return job;
  }

  Result<Fetched> Run(const Job& job) { return Fetch(Background(), *api_, *storage_, job); }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{(dir_ / "hub").string()};
  std::shared_ptr<githubapi::Client> api_;
  std::shared_ptr<http::Client> storage_ = http::NewClient();
  int64_t first_ = 0, second_ = 0;
  int dirs_ = 0;
};

// Equal names in two releases are two assets; the storage host, which
// refuses the API's token, serves both; an unchanged listing is one 304.
TEST_F(FetchTest, EveryAssetOnceThenNothingWhileTheListingIsUnchanged) {
  auto fetched = Run(NewJob());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  EXPECT_TRUE(fetched->Changed);
  ASSERT_EQ(fetched->New.size(), 2u);
  std::map<int64_t, std::string> contents;
  for (const Download& d : fetched->New) contents[d.Asset.AssetID] = Read(d.Path);
  EXPECT_EQ(contents, (std::map<int64_t, std::string>{{first_, "one"}, {second_, "second"}}));
  const Entry& one = fetched->Now.Entries.at(0);
  EXPECT_EQ(one,
            (Entry{7, "v1", first_, "tool.tar.gz", 3, one.UpdatedAt, crypto::Sha256Hex("one"),
                   "octo__tool.asset-7-" + std::to_string(first_), 3, crypto::Sha256Hex("one")}));
  EXPECT_EQ(fetched->Requests, 3);  // the listing and two asset addresses
  EXPECT_EQ(hub_.AssetDownloads(), 2);

  auto again = Run(NewJob(fetched->Now));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE(again->Changed);
  EXPECT_TRUE(again->New.empty());
  EXPECT_EQ(again->Now, fetched->Now);
  EXPECT_EQ(again->Requests, 1);
  EXPECT_EQ(hub_.AssetDownloads(), 2);
}

// A reading that fails part-way says how many requests it made: the
// listing and the address of the asset that failed.
TEST_F(FetchTest, AFailedReadingCarriesItsRequests) {
  hub_.AddFault("/repos/octo/tool/releases/assets/", {.status = 422});
  auto failed = Run(NewJob());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(githubapi::RequestsMadeBy(failed.error()), 2);
  EXPECT_EQ(hub_.Requests().size(), 2u);
}

// A new asset is the only download; one of a deleted release stays; one
// over the limit is named and skipped.
TEST_F(FetchTest, OnlyWhatIsNewIsDownloadedAndNothingIsForgotten) {
  const Manifest stored = Run(NewJob()).value().Now;
  hub_.EditMetadata("octo", "tool", [](fakehub::Metadata& m) {
    m.releases.erase(m.releases.begin());
    m.releases.push_back({9, "v3", "Three", ""});
  });
  const int64_t third = hub_.AddReleaseAsset("octo", "tool", 9, "notes.txt", "three");
  hub_.AddReleaseAsset("octo", "tool", 9, "huge.bin", std::string(64, 'x'));
  Job job = NewJob(stored);
  job.MaxSize = 10;
  auto fetched = Run(job);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  ASSERT_EQ(fetched->New.size(), 1u);
  EXPECT_EQ(fetched->New[0].Asset.AssetID, third);
  ASSERT_EQ(fetched->TooLarge.size(), 1u);
  EXPECT_EQ(fetched->TooLarge[0].Name, "huge.bin");
  EXPECT_EQ(fetched->TooLarge[0].Size, 64);
  ASSERT_EQ(fetched->Now.Entries.size(), 3u);
  EXPECT_EQ(fetched->Now.Entries[0], stored.Entries[0]);  // its release is gone, its backup not
  EXPECT_EQ(hub_.AssetDownloads(), 3);
  EXPECT_EQ(fetched->Now.ETag, "");  // the skipped asset is asked about again
}

// A download cut short or refused fails the reading, and nothing of it is
// left to store.
TEST_F(FetchTest, AFailedDownloadLeavesNothing) {
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    hub_.AddFault("/release-media/", {.status = status, .body = "on", .times = 1});
    auto fetched = Run(NewJob());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_THAT(fetched.error().Message(), HasSubstr("/tool.tar.gz\": download from"));
    EXPECT_FALSE(fs::exists(dir_ / ("dl" + std::to_string(dirs_))));
  }
}

// Sealing replaces what is stored and its digest, never the content's.
TEST_F(FetchTest, ASealedAssetRecordsBothDigests) {
  Job job = NewJob();
  job.Seal = [](const Context&, const std::string& path) -> Result<crypto::FileDigest> {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "sealed!";
    return crypto::FileDigest{crypto::Sha256Hex("sealed!"), 7};
  };
  auto fetched = Run(job);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  const Entry& one = fetched->Now.Entries.at(0);
  EXPECT_EQ(one.SHA256, crypto::Sha256Hex("one"));
  EXPECT_EQ(one.StoredSHA256, crypto::Sha256Hex("sealed!"));
  EXPECT_EQ(one.StoredSize, 7);
}

// Stored at once by the reading's own thread, a download leaves no file;
// a failed store fails the reading.
TEST_F(FetchTest, AStoreAtOnceLeavesNoFileAndItsFailureFailsTheReading) {
  Job job = NewJob();
  std::map<std::string, std::string> stored;
  job.Store = [&stored](const Context&, const Download& download) -> Status {
    stored[download.Asset.Key] = Read(download.Path);
    return Ok();
  };
  auto fetched = Run(job);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  ASSERT_EQ(fetched->New.size(), 2u);
  for (const Download& d : fetched->New) {
    EXPECT_TRUE(d.Stored);
    EXPECT_EQ(d.Path, "");
  }
  EXPECT_EQ(stored["octo__tool.asset-7-" + std::to_string(first_)], "one");
  EXPECT_EQ(fs::directory_iterator(fetched->Dir.Dir()), fs::directory_iterator());

  job.Store = [](const Context&, const Download&) -> Status { return Fail(Errorf("disk full")); };
  auto failed = Run(job);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("store it: disk full"));
}

TEST(ManifestTest, RoundTripsStrictlyAndTheSameEntriesGiveTheSameBytes) {
  const std::string digest(64, 'a');
  Manifest m{"W/\"1\"",
             {{8, "v2", 12, "b", 1, "2026-01-01T00:00:00Z", digest, "k12", 1, digest},
              {7, "v1", 11, "a", 1, "2026-01-01T00:00:00Z", digest, "k11", 1, digest}}};
  Manifest reordered = m;
  std::swap(reordered.Entries[0], reordered.Entries[1]);
  EXPECT_EQ(Format(m, false), Format(reordered, false));
  EXPECT_EQ(Format(m, true).find("etag") == std::string::npos, false);
  EXPECT_EQ(Format(m, false).find("etag"), std::string::npos);
  auto parsed = Parse(Format(m, true));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->ETag, m.ETag);
  EXPECT_EQ(parsed->Entries, reordered.Entries);
  for (const std::string bad :
       {"[]", R"({"assets":{}})", R"({"assets":[{"asset_id":"1"}]})", R"({"assets":[],"x":1})",
        R"({"assets":[{"asset_id":1,"key":"k","stored_sha256":"short"}]})"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
}

TEST(ManifestTest, RestorePathsStayInsideAndNeverCollide) {
  const auto entry = [](int64_t id, std::string tag, std::string name) {
    return Entry{1, std::move(tag), id, std::move(name), 0, "", "", "k", 0, ""};
  };
  const Manifest m{"",
                   {entry(1, "v1", "app.zip"), entry(2, "v1", "app.zip"),
                    entry(3, "release/2", "../x"), entry(4, "..", "."), entry(5, "", "")}};
  std::map<int64_t, std::string> paths;
  for (const auto& [e, path] : RestorePaths(m)) paths[e->AssetID] = path;
  EXPECT_EQ(paths, (std::map<int64_t, std::string>{{1, "v1/1-app.zip"},
                                                   {2, "v1/app.zip"},
                                                   {3, "release_2/.._x"},
                                                   {4, "_../_."},
                                                   {5, "_/_"}}));
}

// A tag or a name longer than a file name can be keeps a start that reads
// as it, cut between characters, and a digest that tells two apart; one
// that fits stays as it is.
TEST(ManifestTest, RestorePathsFitTheFileSystem) {
  const auto entry = [](int64_t id, std::string tag, std::string name) {
    return Entry{1, std::move(tag), id, std::move(name), 0, "", "", "k", 0, ""};
  };
  std::string cjk;  // 100 characters of 3 bytes
  for (int i = 0; i < 100; ++i) cjk += "\u767c";
  const std::string fits(255, 'f');
  const Manifest m{
      "",
      {entry(1, cjk, cjk + "a.tar.gz"), entry(2, cjk, cjk + "b.tar.gz"),
       entry(3, "v1", cjk + "a.tar.gz"), entry(4, "v1", cjk + "a.tar.gz"), entry(5, fits, fits)}};
  std::map<int64_t, std::string> paths;
  for (const auto& [e, path] : RestorePaths(m)) paths[e->AssetID] = path;
  EXPECT_EQ(paths[5], fits + "/" + fits);
  std::set<std::string> distinct;
  for (int64_t id = 1; id <= 4; ++id) {
    const std::string& path = paths[id];
    EXPECT_TRUE(distinct.insert(path).second) << path;
    EXPECT_TRUE(path.ends_with(".gz")) << path;
    for (const auto& part : fs::path(path)) {
      const std::string name = part.string();
      EXPECT_LE(name.size(), 255u) << name;
      for (std::string_view rest = name; !rest.empty();) {  // whole characters
        const text::DecodedRune rune = text::DecodeRune(rest);
        ASSERT_TRUE(rune.valid()) << name;
        rest.remove_prefix(static_cast<size_t>(rune.width));
      }
    }
  }
  const std::string tag = fs::path(paths[1]).begin()->string();
  EXPECT_EQ(tag.size(), 237u + 17u) << tag;  // 79 characters, "~" and 16 digits
  EXPECT_TRUE(tag.starts_with(cjk.substr(0, 237))) << tag;
  EXPECT_EQ(fs::path(paths[2]).begin()->string(), tag);
  const std::string name = fs::path(paths[1]).filename().string();
  EXPECT_TRUE(name.starts_with(cjk.substr(0, 234) + "~")) << name;
  EXPECT_EQ(paths[4], "v1/" + name);
  // The older of two that would meet gets its id before its name.
  EXPECT_TRUE(paths[3].starts_with("v1/3-" + cjk.substr(0, 231) + "~")) << paths[3];
  EXPECT_EQ(RestorePaths(m)[0].second, paths[1]);  // the same every time
}

}  // namespace
}  // namespace stw::assets
