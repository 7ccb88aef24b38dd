#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/githubapi/requests_made.h"
#include "platform/text/json_unicode.h"
#include "services/stowline-worker/metadata/fetcher.h"
#include "services/stowline-worker/metadata/raw_json.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::metadata {
namespace {

using fakehub::Stamp;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.AddToken("tok", "octo");
    hub_.AddRepo({.owner = "octo", .name = "app", .has_git = false});
    fakehub::Metadata m;
    m.issues = {{1, "Crash on start", "It crashes.", "open", false, Stamp(10)},
                {2, "Add a flag", "Please.", "closed", false, Stamp(11)},
                {3, "Fix the crash", "Fixes #1.", "open", true, Stamp(12)}};
    m.comments = {{100, 1, false, "Seen here too.", Stamp(20)},
                  {101, 3, false, "Thanks!", Stamp(21)},
                  {102, 3, true, "Rename this.", Stamp(22)}};
    m.reviews = {{200, 3, "APPROVED", "Looks right."}};
    m.releases = {{300, "v1.0", "One", "First."}};
    m.labels = {{400, "bug"}};
    m.milestones = {{500, 1, "First"}};
    hub_.SetMetadata("octo", "app", m);
    hub_.Start();
    auto client = githubapi::Client::New({.BaseURL = hub_.URL(), .Token = "tok"});
    ASSERT_TRUE(client.has_value());
    api_ = *client;
  }

  Job NewJob(const Fetched* previous = nullptr) {
    Job job{"octo", "app", settings::ParseMetadataKinds("all").value(), {}, {}, {}};
    if (previous != nullptr) {
      job.Left = previous->Left;
      job.Previous = [archive = previous->Archive](const Context&) -> Result<std::string> {
        return archive;
      };
    }
    return job;
  }

  Fetched MustFetch(const Job& job) {
    auto fetched = Fetch(Background(), *api_, job);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().Message();
    return fetched.has_value() ? std::move(*fetched) : Fetched{};
  }

  static Files FilesOf(const Fetched& fetched) {
    auto files = UnpackFiles(fetched.Archive);
    EXPECT_TRUE(files.has_value()) << files.error().Message();
    return files.value_or(Files{});
  }

  stw::testing::TempDir dir_;
  fakehub::FakeHub hub_{dir_.str()};
  std::shared_ptr<githubapi::Client> api_;
};

bool Holds(const Files& files, const std::string& name, const std::string& text) {
  const auto it = files.find(name);
  return it != files.end() && it->second.find(text) != std::string::npos;
}

TEST_F(FetchTest, AFirstFetchKeepsEverythingInItsPlace) {
  const Fetched first = MustFetch(NewJob());
  ASSERT_TRUE(first.Changed);
  const Files files = FilesOf(first);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"issues/1.json", "issues/2.json", "labels.json",
                                             "milestones.json", "pulls/3.json", "releases.json"}));
  EXPECT_TRUE(Holds(files, "issues/1.json", "Crash on start"));
  EXPECT_TRUE(Holds(files, "issues/1.json", "Seen here too."));
  // A pull request's conversation, review comments and reviews are in its
  // own file, not among the issues.
  EXPECT_TRUE(Holds(files, "pulls/3.json", "Thanks!"));
  EXPECT_TRUE(Holds(files, "pulls/3.json", "Rename this."));
  EXPECT_TRUE(Holds(files, "pulls/3.json", "Looks right."));
  EXPECT_TRUE(Holds(files, "releases.json", "v1.0"));
  EXPECT_TRUE(CheckFiles(files).has_value());
  EXPECT_EQ(first.Left.size(), 7u);
  EXPECT_EQ(first.Left.at("issues").Since, Stamp(12));
  EXPECT_TRUE(first.Refused.empty());

  // The same content always gives the same bytes.
  auto again = PackFiles(files);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first.Archive);
}

TEST_F(FetchTest, AnUnchangedRepositoryCostsOne304PerListing) {
  const Fetched first = MustFetch(NewJob());
  hub_.ClearRequests();
  const Fetched second = MustFetch(NewJob(&first));
  EXPECT_FALSE(second.Changed);
  EXPECT_TRUE(second.Archive.empty());
  EXPECT_EQ(second.Left, first.Left);
  EXPECT_EQ(second.Requests, 7);
  EXPECT_EQ(hub_.Requests().size(), 7u);
}

// A reading that fails part-way says how many requests it made.
TEST_F(FetchTest, AFailedReadingCarriesItsRequests) {
  hub_.AddFault("/repos/octo/app/milestones", {.status = 422});
  auto failed = Fetch(Background(), *api_, NewJob());
  ASSERT_FALSE(failed.has_value());
  EXPECT_GT(githubapi::RequestsMadeBy(failed.error()), 1);
  EXPECT_EQ(githubapi::RequestsMadeBy(failed.error()),
            static_cast<int64_t>(hub_.Requests().size()));
}

TEST_F(FetchTest, AChangeIsReadDownToWhereThePreviousRunLeftIt) {
  // Enough issues for three pages, so that stopping early shows.
  hub_.EditMetadata("octo", "app", [](fakehub::Metadata& m) {
    for (int n = 10; n < 260; ++n)
      m.issues.push_back({n, "Old " + std::to_string(n), "", "open", false, Stamp(n)});
  });
  const Fetched first = MustFetch(NewJob());
  hub_.EditMetadata("octo", "app", [](fakehub::Metadata& m) {
    m.issues[0].title = "Crash on start (edited)";
    m.issues[0].updated_at = Stamp(1000);
    m.comments.push_back({103, 2, false, "Done in v1.1.", Stamp(1001)});
  });
  hub_.ClearRequests();
  const Fetched second = MustFetch(NewJob(&first));
  ASSERT_TRUE(second.Changed);
  const Files files = FilesOf(second);
  EXPECT_TRUE(Holds(files, "issues/1.json", "(edited)"));
  EXPECT_TRUE(Holds(files, "issues/2.json", "Done in v1.1."));
  EXPECT_TRUE(Holds(files, "issues/259.json", "Old 259"));  // kept from the previous archive
  EXPECT_TRUE(Holds(files, "pulls/3.json", "Looks right."));
  EXPECT_EQ(files.size(), FilesOf(first).size());
  EXPECT_EQ(second.Left.at("issues").Since, Stamp(1000));
  // One page of each changed listing, a 304 for each other one, and no
  // second page of issues.
  EXPECT_EQ(second.Requests, 7);
  for (const auto& request : hub_.Requests())
    EXPECT_EQ(request.path.find("page=2"), std::string::npos) << request.path;
}

TEST_F(FetchTest, OnlyTheKindsAskedForAreKept) {
  Job job = NewJob();
  job.Kinds = settings::ParseMetadataKinds("issues").value();
  const Fetched issues = MustFetch(job);
  Files files = FilesOf(issues);
  EXPECT_EQ(files.size(), 2u);  // issues 1 and 2; not the pull request, nor its comments
  EXPECT_TRUE(Holds(files, "issues/1.json", "Seen here too."));
  job.Kinds = settings::ParseMetadataKinds("labels, Milestones").value();
  files = FilesOf(MustFetch(job));
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains("labels.json") && files.contains("milestones.json"));
}

TEST_F(FetchTest, ARefusedListingKeepsWhatItHadAndIsReported) {
  hub_.DenyMetadata("tok", "issues");
  const Fetched first = MustFetch(NewJob());
  EXPECT_EQ(first.Refused, "issues: Resource not accessible by integration");
  const Files files = FilesOf(first);
  EXPECT_FALSE(files.contains("issues/1.json"));
  EXPECT_TRUE(Holds(files, "pulls/3.json", "Rename this."));
  EXPECT_FALSE(first.Left.contains("issues"));
}

TEST_F(FetchTest, AnUnreadablePreviousArchiveMeansReadingEverythingAgain) {
  const Fetched first = MustFetch(NewJob());
  hub_.EditMetadata("octo", "app", [](fakehub::Metadata& m) { m.labels.push_back({401, "docs"}); });
  Job job = NewJob(&first);
  job.Previous = [](const Context&) -> Result<std::string> { return std::string("not gzip"); };
  const Fetched second = MustFetch(job);
  ASSERT_TRUE(second.Changed);
  EXPECT_NE(second.PreviousUnread, "");
  const Files files = FilesOf(second);
  EXPECT_TRUE(Holds(files, "issues/1.json", "Crash on start"));
  EXPECT_TRUE(Holds(files, "labels.json", "docs"));
}

TEST_F(FetchTest, ItemsKeepGitHubsTextAndAnyEarlierLayoutMerges) {
  // Text that a careless reading would end an item or a string at.
  const std::string tricky = "Quote \" and ]} and \\ and {[ and caf\u00e9";
  hub_.EditMetadata("octo", "app", [&](fakehub::Metadata& m) { m.comments[0].body = tricky; });
  const Fetched first = MustFetch(NewJob());
  Files files = FilesOf(first);
  EXPECT_TRUE(Holds(files, "issues/1.json", nlohmann::json(tricky).dump()));
  // The same documents laid out another way (indented, members sorted) are
  // read back and merged with what changed.
  for (auto& [name, content] : files) content = nlohmann::json::parse(content).dump(2) + "\n";
  const auto relaid = PackFiles(files);
  ASSERT_TRUE(relaid.has_value());
  hub_.EditMetadata("octo", "app", [](fakehub::Metadata& m) {
    m.comments.push_back({104, 1, false, "A later word.", Stamp(2000)});
  });
  Job job = NewJob(&first);
  job.Previous = [&relaid](const Context&) -> Result<std::string> { return *relaid; };
  const Fetched second = MustFetch(job);
  ASSERT_TRUE(second.Changed);
  EXPECT_TRUE(second.PreviousUnread.empty()) << second.PreviousUnread;
  files = FilesOf(second);
  EXPECT_TRUE(CheckFiles(files).has_value());
  const auto issue = nlohmann::json::parse(files.at("issues/1.json"));
  ASSERT_EQ(issue.at("comments").size(), 2u);
  EXPECT_EQ(issue.at("comments").at(0).at("body"), tricky);
  EXPECT_EQ(issue.at("comments").at(1).at("body"), "A later word.");
  EXPECT_EQ(issue.at("issue").at("title"), "Crash on start");
  EXPECT_TRUE(Holds(files, "pulls/3.json", "Looks right."));
}

TEST(RawJsonTest, ItemsAndMembersAreFoundWhereTheyAre) {
  const std::string text = R"( [ {"a": "x]\"}", "n": [1, {"b": 2}]}, 7 ,"s" , null ] )";
  const auto elements = rawjson::Elements(text);
  ASSERT_TRUE(elements.has_value());
  EXPECT_EQ(*elements, (std::vector<std::string_view>{R"({"a": "x]\"}", "n": [1, {"b": 2}]})", "7",
                                                      R"("s")", "null"}));
  const auto members = rawjson::Members(elements->at(0));
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(*members,
            (std::vector<rawjson::Member>{{"a", R"("x]\"}")"}, {"n", R"([1, {"b": 2}])"}}));
  EXPECT_EQ(rawjson::String(members->at(0).second), "x]\"}");
  EXPECT_EQ(rawjson::String(R"("caf\u00e9")"), "caf\xc3\xa9");
  EXPECT_EQ(rawjson::String(R"("cut \ud83d")"), "cut \xef\xbf\xbd");
  EXPECT_EQ(rawjson::String("\"bad \xff\""), "bad \xef\xbf\xbd");
  EXPECT_EQ(rawjson::Integer("-42"), -42);
  for (const std::string_view not_integer : {"4.2", "\"4\"", "", "9999999999999999999"})
    EXPECT_FALSE(rawjson::Integer(not_integer).has_value()) << not_integer;
  EXPECT_EQ(rawjson::Elements("[]")->size(), 0u);
  EXPECT_EQ(rawjson::Members(" {} ")->size(), 0u);
  for (const std::string_view wrong : {"{}", "[1] 2", "[1,", "\"a\"", ""})
    EXPECT_FALSE(rawjson::Elements(wrong).has_value()) << wrong;
  EXPECT_FALSE(rawjson::Members("[]").has_value());
  EXPECT_FALSE(rawjson::String("7").has_value());
}

// Whether a value is JSON is decided as a full parser decides it once what
// is not Unicode (which GitHub may serve, and which is kept) is replaced.
TEST(RawJsonTest, RefusesWhatIsNotJSON) {
  const auto accept = [](const std::string& text) {
    return nlohmann::json::accept(text::ReplaceInvalidUnicodeInJSON(text));
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string values[] = {"0",
                                "-0.5e+3",
                                "1E9",
                                "01",
                                "-",
                                "1.",
                                ".5",
                                "1e",
                                "+1",
                                "true",
                                "tru",
                                "nul",
                                "falsey",
                                R"("a\u00e9\n\/")",
                                R"("\x")",
                                R"("\u12g4")",
                                "\"tab\there\"",
                                "\"caf\xc3\xa9\"",
                                "\"\xc3\"",
                                "\"\xe0\x80\x80\"",
                                "\"\xed\xa0\x80\"",
                                "\"\xf4\x90\x80\x80\"",
                                "\"\xff\"",
                                R"("cut \ud83d")",
                                R"("\ude00\ud83d")",
                                R"({"a":1,})",
                                R"({"a" 1})",
                                R"({1:2})",
                                "[1 2]",
                                R"({"a":[{"b":null}]})",
                                "[,]",
                                "{"};
  for (const std::string& value : values) {
    const std::string text = "[" + value + "]";
    EXPECT_EQ(rawjson::Elements(text).has_value(), accept(text)) << value;
    EXPECT_EQ(rawjson::Valid(value), accept(value)) << value;
  }
  // Long strings are read eight bytes at a time: each kind of character
  // that ends a plain run, at every place in and around a block.
  for (const std::string special : {"\\\"", "\\u00e9", "\x01", "\x7f", "\xc3\xa9", "\xff", "\"x"}) {
    for (size_t at = 0; at < 18; ++at) {
      const std::string value = "\"" + std::string(at, 'a') + special + std::string(9, 'b') + "\"";
      const std::string text = "[" + value + "]";
      const auto items = rawjson::Elements(text);
      ASSERT_EQ(items.has_value(), accept(text)) << value;
      if (items) EXPECT_EQ(*items, std::vector<std::string_view>{value}) << value;
    }
  }
  EXPECT_FALSE(rawjson::Elements("[" + deep + "]").has_value());
  EXPECT_TRUE(rawjson::Elements("[" + std::string(200, '[') + std::string(200, ']') + "]"));
}

TEST(TarFileTest, DamageIsRefused) {
  auto packed = PackFiles({{"a.json", "[]"}, {"b/c.json", "{}"}});
  ASSERT_TRUE(packed.has_value());
  auto files = UnpackFiles(*packed);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("b/c.json"), "{}");
  std::string flipped = *packed;
  flipped[flipped.size() / 2] ^= 0x20;
  const struct {
    std::string name, bytes;
  } cases[] = {{"truncated", packed->substr(0, packed->size() - 9)},
               {"flipped", flipped},
               {"trailing", *packed + "x"},
               {"empty", ""}};
  for (const auto& c : cases) EXPECT_FALSE(UnpackFiles(c.bytes).has_value()) << c.name;
  EXPECT_FALSE(CheckFiles({{"a.json", "{"}}).has_value());
  EXPECT_FALSE(PackFiles({{std::string(120, 'n'), ""}}).has_value());
}

TEST(CheckpointsTest, RoundTripAndDamage) {
  const Checkpoints checkpoints{{"issues", {"W/\"a b\"", "2026-01-01T00:00:10Z"}},
                                {"labels", {"\"x\"", ""}},
                                {"releases", {"\"r\"", "", {"v1", "v1.0/rc"}}},
                                {"tagged", {"\"t\"", "", {"only"}}}};
  auto parsed = ParseCheckpoints(FormatCheckpoints(checkpoints));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, checkpoints);
  EXPECT_FALSE(ParseCheckpoints("issues\n").has_value());
  EXPECT_TRUE(ParseCheckpoints("").value().empty());
}

// The reviews a stopped reading left, as runs of numbers, through the text
// the state keeps; a damaged run is left out, and none leaves no line.
TEST(CheckpointsTest, ReviewsDueAsRunsOfNumbers) {
  Checkpoints checkpoints{{"pulls", {"\"p\"", "2026-01-01T00:00:10Z"}}};
  SetReviewsDue(checkpoints, {3, 5, 6, 7, 12000});
  EXPECT_EQ(checkpoints.at(std::string(kReviewsDue)).ETag, "3,5-7,12000");
  auto parsed = ParseCheckpoints(FormatCheckpoints(checkpoints));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(ReviewsDue(*parsed), (std::set<int64_t>{3, 5, 6, 7, 12000}));
  EXPECT_EQ(ReviewsDue({{std::string(kReviewsDue), {"1-2,x,9-4,0,8", ""}}}),
            (std::set<int64_t>{1, 2, 8}));
  // A range no repository's pull requests could fill is damaged, not read.
  EXPECT_EQ(ReviewsDue({{std::string(kReviewsDue), {"1-999999999999,4", ""}}}),
            (std::set<int64_t>{4}));
  SetReviewsDue(checkpoints, {});
  EXPECT_EQ(checkpoints.size(), 1u);
}

}  // namespace
}  // namespace stw::metadata
