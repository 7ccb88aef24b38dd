// Metadata by the built program: with BACKUP_METADATA, each repository's
// issues, pull requests, comments, reviews, releases, labels and milestones
// are stored beside its archive, read again only where GitHub's entity tags
// say something changed, and a listing GitHub refuses the token is "not
// permitted", never a failed run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/process/process.h"
#include "platform/text/quote.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/scripted_server.h"

namespace stw::e2e {
namespace {

using fakehub::Stamp;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class MetadataTest : public LocalBackupTest {
 protected:
  // The base SetUp goes first, because it creates octo/alpha, which is given its metadata here.
  // The other two repositories have none and are still archived, which is why the tests count
  // three.
  void SetUp() override {
    LocalBackupTest::SetUp();
    fakehub::Metadata m;
    // Issues and pull requests share one numbering. The entry with true is a pull request and ends
    // up in pulls/2.json, the other in issues/1.json.
    m.issues = {{1, "Crash on start", "It crashes.", "open", false, Stamp(10)},
                {2, "Fix the crash", "Fixes #1.", "open", true, Stamp(11)}};
    // The second value is the number the comment belongs to, so comment 100 is found in
    // issues/1.json and comment 101 in pulls/2.json.
    m.comments = {{100, 1, false, "Seen here too.", Stamp(20)},
                  {101, 2, true, "Rename this.", Stamp(21)}};
    m.reviews = {{200, 2, "APPROVED", "Looks right."}};
    m.releases = {{300, "v1.0", "One", "First."}};
    m.labels = {{400, "bug"}};
    m.milestones = {{500, 1, "First"}};
    hub_.SetMetadata("octo", "alpha", m);
    // Env puts these after the fixture's settings and before those of a single run, so a test can
    // still replace the value, as the last one does with a blank.
    settings_ = {"BACKUP_METADATA=all"};
  }

  // Returns the first record with this message, from its msg field to the end of the line, so
  // counters of another record cannot match by accident. Without such a record the result is
  // empty. If the log ends without a newline, the length is larger than what is left and substr
  // stops at the end.
  static std::string LogLine(const std::string& log, const std::string& message) {
    const size_t at = log.find("\"msg\":\"" + message + "\"");
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
  }
};

// Four runs over the same state: everything is new, a dry run, nothing changed, one repository
// changed. Verify and restore then work on the archives these runs left.
TEST_F(MetadataTest, StoredBesideTheRepositoryAndReadAgainOnlyWhereItChanged) {
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(LogLine(first.err, "Metadata finished"),
              HasSubstr(R"("in_scope":3,"backed_up":3,"unchanged":0,"not_permitted":0,"failed":0)"))
      << first.err;
  // The repositories' counters know nothing of metadata.
  EXPECT_THAT(LogLine(first.err, "Backup finished"), HasSubstr(R"("listed":3,"in_scope":3)"));
  const std::string key = "octo__alpha.metadata.tgz";
  EXPECT_THAT(Unpacked(key, "issues/1.json"), HasSubstr("Seen here too."));
  EXPECT_THAT(Unpacked(key, "pulls/2.json"), HasSubstr("Looks right."));
  EXPECT_THAT(Unpacked(key, "releases.json"), HasSubstr("v1.0"));
  EXPECT_THAT(Unpacked(key, "milestones.json"), HasSubstr("First"));
  // Kept to show later that the unchanged run did not write the archive again, which the counters
  // alone would not prove.
  const auto written = fs::last_write_time(dir_ / "archives" / key);
  const Outcome dry = Worker({"run", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("octo/alpha#metadata")) << dry.out;
  EXPECT_THAT(
      dry.out,
      HasSubstr(
          "Metadata (issues,pulls,releases,labels,milestones): 3 to read, 0 withheld, 0 missing, 0 to prune.\n"))
      << dry.out;

  // Nothing changed: one 304 per listing, no archive written.
  hub_.ClearRequests();
  const Outcome unchanged = Worker({"run"});
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  EXPECT_THAT(LogLine(unchanged.err, "Metadata finished"),
              HasSubstr(R"("backed_up":0,"unchanged":3)"))
      << unchanged.err;
  // Seven listings for each of three repositories make 21. The number changes if a listing is
  // added or is asked for twice.
  EXPECT_THAT(LogLine(unchanged.err, "Metadata finished"), HasSubstr(R"("requests":21)"));
  EXPECT_EQ(fs::last_write_time(dir_ / "archives" / key), written);

  // An edited issue and a new comment: that repository's archive again,
  // with both, and everything it had before.
  hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& m) {
    // The title and the update time change together, as they would on GitHub. Only octo/alpha is
    // touched, so one archive is written and two count as unchanged.
    m.issues[0].title = "Crash on start (edited)";
    m.issues[0].updated_at = Stamp(100);
    m.comments.push_back({102, 1, false, "Fixed in v1.1.", Stamp(101)});
  });
  const Outcome changed = Worker({"run"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(LogLine(changed.err, "Metadata finished"),
              HasSubstr(R"("backed_up":1,"unchanged":2)"))
      << changed.err;
  EXPECT_THAT(Unpacked(key, "issues/1.json"), HasSubstr("(edited)"));
  EXPECT_THAT(Unpacked(key, "issues/1.json"), HasSubstr("Fixed in v1.1."));
  // The old comment must still be there: the new archive replaces the old one, so it has to hold
  // everything and not just the changes.
  EXPECT_THAT(Unpacked(key, "issues/1.json"), HasSubstr("Seen here too."));
  EXPECT_THAT(Unpacked(key, "pulls/2.json"), HasSubstr("Rename this."));

  // verify reads metadata back like any archive; restore writes its files
  // beside the repository.
  const Outcome verified = Worker({"verify"});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr(key)) << verified.out;
  const std::string to = (dir_ / "restored").string();
  const Outcome restored = Worker({"restore", "--to", to});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  // Metadata goes to alpha.meta, next to the repository in alpha.git.
  std::ifstream issue(to + "/octo/alpha.meta/issues/1.json");
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(issue), {}), HasSubstr("Fixed in v1.1."));
  EXPECT_TRUE(fs::exists(to + "/octo/alpha.git"));
}

TEST_F(MetadataTest, TheRestoredPageShowsEverythingInABrowserAndLoadsNothing) {
  // An issue whose body is markup that would load from a server if the page
  // treated GitHub's text as HTML.
  stw::testing::ScriptedServer tracker;
  hub_.EditMetadata("octo", "alpha", [&tracker](fakehub::Metadata& m) {
    m.issues.push_back({3, "Images <b>vanish</b>",
                        "<img src=\"" + tracker.URL() + "/pixel.png\"><script src=\"" +
                            tracker.URL() + "/x.js\"></script>",
                        "open", false, Stamp(30)});
    m.releases[0].author = "release-captain";
  });
  ASSERT_EQ(Worker({"run"}).status, 0);
  const std::string to = (dir_ / "restored").string();
  const Outcome restored = Worker({"restore", "--to", to, "octo/alpha#metadata"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_FALSE(fs::exists(to + "/octo/alpha.git"));

  process::Options chromium;
  chromium.path = "chromium";
  chromium.args = {"--headless=new",
                   "--disable-gpu",
                   "--no-sandbox",
                   "--user-data-dir=" + (dir_ / "profile").string(),
                   "--virtual-time-budget=5000",
                   "--dump-dom",
                   "file://" + to + "/octo/alpha.meta/index.html"};
  chromium.env = process::InheritedEnvironment();
  std::string dom;
  chromium.on_stdout = [&dom](std::string_view out) { dom += out; };
  ASSERT_EQ(process::Run(Background(), chromium).exit_code, 0);
  for (const char* shown :
       {"Crash on start", "Seen here too.", "Fix the crash", "Looks right.", "Rename this.", "v1.0",
        "release-captain", "Images &lt;b&gt;vanish&lt;/b&gt;", "&lt;img src="})
    EXPECT_THAT(dom, HasSubstr(shown)) << dom;
  EXPECT_THAT(dom, Not(HasSubstr("<img"))) << dom;
  EXPECT_TRUE(tracker.Requests().empty());
}

// GitHub's text need not be Unicode: half a surrogate pair (a title cut
// inside an emoji, served as "\ud83d") and bytes that are not UTF-8. The
// run keeps them as they came, never fails on them, verify and restore take
// them, and the page shows replacement characters.
TEST_F(MetadataTest, TextThatIsNotUnicodeIsKeptAsGitHubGaveIt) {
  hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& m) {
    // A surrogate in UTF-8's form is what the fake serves as its escape.
    m.issues.push_back({3, "Cut \xED\xA0\xBD", "Whole.", "open", false, Stamp(30)});
    m.issues.push_back({4, "Bad \xFF\xFE bytes", "", "open", false, Stamp(31)});
    m.comments.push_back({103, 4, false, "Also \xC3 here", Stamp(32)});
  });
  const std::string key = "octo__alpha.metadata.tgz";
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(LogLine(first.err, "Metadata finished"), HasSubstr(R"("backed_up":3,)")) << first.err;
  const std::string cut = Unpacked(key, "issues/3.json");
  const std::string bad = Unpacked(key, "issues/4.json");
  EXPECT_THAT(cut, HasSubstr(R"("title":"Cut \ud83d")")) << cut;
  EXPECT_THAT(bad, HasSubstr("\"title\":\"Bad \xFF\xFE bytes\"")) << bad;
  EXPECT_THAT(bad, HasSubstr("\"body\":\"Also \xC3 here\"")) << bad;

  const Outcome again = Worker({"run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(LogLine(again.err, "Metadata finished"), HasSubstr(R"("backed_up":0,"unchanged":3)"))
      << again.err;
  // A change is merged into the archive that holds them, read back as it is.
  hub_.EditMetadata("octo", "alpha", [](fakehub::Metadata& m) {
    m.issues[0].title = "Crash on start (edited)";
    m.issues[0].updated_at = Stamp(100);
  });
  const Outcome merged = Worker({"run"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_THAT(LogLine(merged.err, "Metadata finished"), HasSubstr(R"("backed_up":1,)"))
      << merged.err;
  EXPECT_THAT(merged.err, Not(HasSubstr("could not be read"))) << merged.err;
  EXPECT_EQ(Unpacked(key, "issues/3.json"), cut);
  EXPECT_EQ(Unpacked(key, "issues/4.json"), bad);

  const Outcome verified = Worker({"verify"});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, ContainsRegex("\nok +octo/alpha#metadata +" + key + " +current\n"))
      << verified.out;

  const std::string to = (dir_ / "restored").string();
  const Outcome restored = Worker({"restore", "--to", to, "octo/alpha#metadata"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  const auto read = [&to](const std::string& file) {
    std::ifstream in(to + "/octo/alpha.meta/" + file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("issues/3.json"), cut);
  EXPECT_EQ(read("issues/4.json"), bad);
  const std::string page = read("index.html");
  for (const char* shown : {"#3 Cut \uFFFD <", "#4 Bad \uFFFD\uFFFD bytes <", "Also \uFFFD here",
                            "Crash on start (edited)"})
    EXPECT_THAT(page, HasSubstr(shown)) << page;
  for (std::string_view rest = page; !rest.empty();) {
    const text::DecodedRune rune = text::DecodeRune(rest);
    ASSERT_TRUE(rune.valid()) << "not UTF-8 at " << page.size() - rest.size();
    rest.remove_prefix(static_cast<size_t>(rune.width));
  }
}

// Interrupts two runs in different ways, by a rate limit and by a kill, and expects one ordinary
// run afterwards to catch up. A change recorded as read before its archive was stored would be
// lost here.
TEST_F(MetadataTest, RunsStoppedPartWayLoseNothing) {
  // Only octo/alpha has metadata from SetUp. The other two need an issue as well, because edit
  // below changes element 0.
  for (const char* name : {"beta", "empty"}) {
    fakehub::Metadata m;
    m.issues = {{1, std::string("First of ") + name, "", "open", false, Stamp(10)}};
    hub_.SetMetadata("octo", name, m);
  }
  ASSERT_EQ(Worker({"run"}).status, 0);
  // Writes the repository's name into the title, for example "Killed beta", so the final checks
  // can tell which edit an archive holds and whose it is.
  const auto edit = [this](const std::string& title, int64_t at,
                           const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      hub_.EditMetadata("octo", name, [&](fakehub::Metadata& m) {
        m.issues[0].title = title + " " + name;
        m.issues[0].updated_at = Stamp(at);
      });
    }
  };

  // GitHub's rate limit runs out part-way, for an hour: what was not read
  // fails, nothing of it is recorded, and the run says so.
  edit("Limited", 100, {"alpha", "beta", "empty"});
  hub_.SetRateLimit(1, std::chrono::hours(1));
  const Outcome limited = Worker({"run"});
  EXPECT_EQ(limited.status, 1) << limited.err;
  EXPECT_THAT(limited.err, HasSubstr("rate limit")) << limited.err;
  EXPECT_THAT(limited.err, HasSubstr("metadata failed: ")) << limited.err;

  // Killed while a repository's listing is being read.
  edit("Killed", 200, {"alpha", "beta"});
  // Lifts the limit again, so that the next run is stopped only by the kill.
  hub_.SetRateLimit(-1, std::chrono::seconds(0));
  // The delayed answer holds the run at octo/beta for three seconds, which leaves time to kill it
  // after another archive has been stored.
  hub_.AddFault("/repos/octo/beta/issues",
                {.status = 500, .delay = std::chrono::seconds(3), .times = 1});
  int pid = 0;
  std::string seen;
  // One repository at a time keeps the stop between two of them. The first callback notes the
  // process id, the second waits for the log to report a stored archive.
  const Outcome killed = Worker(
      {"run"}, {"BACKUP_CONCURRENCY=1"}, [&pid](int started) { pid = started; },
      [&](const std::string& err) {
        // Output arrives in pieces that may split the message, so the search runs over all of it.
        // The check on pid matters because kill with 0 would signal the test's own process group.
        seen += err;
        if (seen.find("Metadata archive stored") != std::string::npos && pid > 0)
          kill(pid, SIGKILL);
      });
  // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  hub_.ClearFaults();

  // The next run reads every change both runs missed; one only the
  // rate-limited run saw (empty's) was not skipped on its account.
  const Outcome completed = Worker({"run"});
  ASSERT_EQ(completed.status, 0) << completed.err;
  EXPECT_THAT(Unpacked("octo__alpha.metadata.tgz", "issues/1.json"), HasSubstr("Killed alpha"));
  EXPECT_THAT(Unpacked("octo__beta.metadata.tgz", "issues/1.json"), HasSubstr("Killed beta"));
  // Empty was not edited a second time, so its title still comes from the rate-limited round.
  EXPECT_THAT(Unpacked("octo__empty.metadata.tgz", "issues/1.json"), HasSubstr("Limited empty"));
  EXPECT_THAT(Unpacked("octo__alpha.metadata.tgz", "pulls/2.json"), HasSubstr("Looks right."));
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// However many workers, a token has only so many REST requests in flight,
// and GitHub's limit on concurrent requests never answers.
TEST_F(MetadataTest, ATokensRequestsInFlightStayWithinTheirBound) {
  hub_.Generate(30, "octo");
  hub_.GenerateMetadata("octo", 1, 1, 1);
  hub_.SetLatency(std::chrono::milliseconds(10));
  hub_.SetSecondaryLimit(3, std::chrono::seconds(1));
  const Outcome run = Worker({"run"}, {"BACKUP_CONCURRENCY=32", "GITHUB_MAX_REQUESTS_IN_FLIGHT=3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      LogLine(run.err, "Metadata finished"),
      HasSubstr(R"("in_scope":33,"backed_up":33,"unchanged":0,"not_permitted":0,"failed":0)"))
      << run.err;
  EXPECT_LE(hub_.MaxInFlight(), 3);
  EXPECT_EQ(hub_.SecondaryLimited(), 0);
}

// A first backup that needs more requests than the rate limit allows is
// read over several runs: each stores what it read, the next goes on from
// there, and no pull request's reviews are read twice.
TEST_F(MetadataTest, AReadingStoppedByTheRateLimitGoesOnInTheNextRun) {
  constexpr int kPulls = 60;
  fakehub::Metadata m;
  for (int n = 1; n <= kPulls; ++n) {
    m.issues.push_back({n, "Change " + std::to_string(n), "", "open", true, Stamp(n)});
    m.reviews.push_back({1000 + n, n, "APPROVED", "Review of " + std::to_string(n)});
  }
  hub_.SetMetadata("octo", "alpha", m);
  settings_ = {"BACKUP_METADATA=pulls", "BACKUP_CONCURRENCY=1"};
  // Each run may make 25 requests that cost (a 304 costs nothing): alpha's
  // three listings and 60 reviews, three listings each of beta and empty.
  std::vector<int> statuses;
  for (int run = 0; run < 4; ++run) {
    hub_.SetRateLimit(25, std::chrono::hours(1));
    const Outcome outcome = Worker({"run"});
    statuses.push_back(outcome.status);
    if (outcome.status == 0) break;
    EXPECT_THAT(outcome.err, HasSubstr("Metadata backup stopped part-way")) << outcome.err;
  }
  EXPECT_EQ(statuses, (std::vector<int>{1, 1, 0}));
  std::map<std::string, int> reviews_read;
  for (const auto& request : hub_.Requests()) {
    if (request.path.find("/reviews") != std::string::npos && request.status == 200)
      ++reviews_read[request.path];
  }
  EXPECT_EQ(reviews_read.size(), static_cast<size_t>(kPulls));
  for (const auto& [path, times] : reviews_read) EXPECT_EQ(times, 1) << path;
  for (int n = 1; n <= kPulls; ++n) {
    EXPECT_THAT(Unpacked("octo__alpha.metadata.tgz", "pulls/" + std::to_string(n) + ".json"),
                HasSubstr("Review of " + std::to_string(n) + "\""));
  }
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// GitHub's entity tags belong to a token: after a token change each
// conditional listing costs one full answer, nothing is read again beside
// it, and the next run is conditional again.
TEST_F(MetadataTest, ANewTokenCostsOneFullAnswerPerListing) {
  settings_ = {"BACKUP_METADATA=all", "BACKUP_RELEASE_ASSETS=true"};
  hub_.AddReleaseAsset("octo", "alpha", 300, "tool.bin", "tool");
  hub_.AddToken("first", "octo");
  hub_.AddToken("second", "octo");
  ASSERT_EQ(Worker({"run"}, {"GITHUB_TOKEN_PERSONAL=first"}).status, 0);
  const auto stored = fs::last_write_time(dir_ / "archives" / "octo__alpha.metadata.tgz");
  const int downloads = hub_.AssetDownloads();
  const auto answers = [this](const std::string& token) {
    const Outcome run = Worker({"run"}, {"GITHUB_TOKEN_PERSONAL=" + token});
    EXPECT_EQ(run.status, 0) << run.err;
    // What was asked and how it was answered.
    std::vector<std::pair<std::string, int>> paths;
    for (const auto& request : hub_.Requests()) {
      if (request.path.starts_with("/repos/")) paths.emplace_back(request.path, request.status);
    }
    hub_.ClearRequests();
    std::ranges::sort(paths);  // read side by side
    return std::make_pair(run, paths);
  };
  hub_.ClearRequests();
  const auto same_paths = answers("first").second;
  const auto [changed, changed_paths] = answers("second");
  const auto again_paths = answers("second").second;
  // The unchanged run asks each listing once, conditionally; the run with
  // the new token asks the same, each answered in full, and nothing more.
  ASSERT_FALSE(same_paths.empty());
  EXPECT_EQ(again_paths, same_paths);
  ASSERT_EQ(changed_paths.size(), same_paths.size());
  for (size_t i = 0; i < same_paths.size(); ++i) {
    EXPECT_EQ(same_paths[i].second, 304) << same_paths[i].first;
    EXPECT_EQ(changed_paths[i], std::make_pair(same_paths[i].first, 200));
  }
  EXPECT_THAT(LogLine(changed.err, "Metadata finished"),
              HasSubstr(R"("in_scope":3,"backed_up":0,"unchanged":3)"))
      << changed.err;
  EXPECT_EQ(hub_.AssetDownloads(), downloads);
  EXPECT_EQ(fs::last_write_time(dir_ / "archives" / "octo__alpha.metadata.tgz"), stored);
  EXPECT_THAT(Unpacked("octo__alpha.metadata.tgz", "pulls/2.json"), HasSubstr("Looks right."));
}

// Removal takes two runs: the first that no longer finds the repository only marks it missing, and
// a later one prunes it.
TEST_F(MetadataTest, GoesMissingAndIsPrunedWithItsRepository) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  hub_.RemoveRepo("octo", "alpha");
  // One nanosecond has certainly passed by the following run, so the test need not wait for the
  // age limit.
  const std::vector<std::string> prune = {"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"};
  const Outcome missing = Worker({"run"}, prune);
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_THAT(LogLine(missing.err, "Metadata finished"),
              HasSubstr(R"("missing":1,"newly_missing":1,"pruned":0)"))
      << missing.err;
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__alpha.metadata.tgz"));
  const Outcome pruned = Worker({"run"}, prune);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(LogLine(pruned.err, "Metadata finished"), HasSubstr(R"("pruned":1)")) << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("Metadata archive pruned: its repository has been missing"));
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.metadata.tgz"));
  // The repository's own archive goes too, while octo/beta, which still exists, keeps its
  // metadata.
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.bundle"));
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__beta.metadata.tgz"));
}

TEST_F(MetadataTest, VerifyReportsADamagedMetadataArchive) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  const fs::path stored = dir_ / "archives" / "octo__alpha.metadata.tgz";
  std::string bytes;
  {
    std::ifstream in(stored, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Flips a single bit in the middle, so the size stays the same and only reading the contents can
  // reveal the damage.
  bytes[bytes.size() / 2] ^= 0x10;
  // The stream is a temporary, closed at the end of this statement, so the bytes are on file
  // before verify starts.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
  const Outcome verified = Worker({"verify"});
  EXPECT_NE(verified.status, 0);
  EXPECT_THAT(verified.out, HasSubstr("octo__alpha.metadata.tgz")) << verified.out;
  // Metadata is read again with its repository.
  EXPECT_THAT(verified.out, HasSubstr("run --only octo/alpha --force\n")) << verified.out;
}

// The token may read everything but issues. That must not fail the run, and the other listings
// still have to reach the archive.
TEST_F(MetadataTest, ARefusedListingIsNotPermittedAndTheRunSucceeds) {
  hub_.AddToken("tok", "octo");
  hub_.DenyMetadata("tok", "issues");
  const Outcome run = Worker({"run"}, {"GITHUB_TOKEN_PERSONAL=tok"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Each of the three repositories is counted as not permitted, and none as failed.
  EXPECT_THAT(LogLine(run.err, "Metadata finished"), HasSubstr(R"("not_permitted":3,"failed":0)"))
      << run.err;
  // Said once per run, with GitHub's words.
  const std::string warning = "Metadata not permitted";
  const size_t at = run.err.find(warning);
  ASSERT_NE(at, std::string::npos) << run.err;
  // Searching on from just past the first match shows that three refusals give a single warning.
  EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Resource not accessible by integration"));
  EXPECT_THAT(Unpacked("octo__alpha.metadata.tgz", "pulls/2.json"), HasSubstr("Looks right."));
}

TEST_F(MetadataTest, OffByDefaultAndABadWordIsAConfigurationProblem) {
  const Outcome off = Worker({"run"}, {"BACKUP_METADATA="});
  ASSERT_EQ(off.status, 0) << off.err;
  // Leaving out the first letter catches both "Metadata" and "metadata" anywhere in the log.
  EXPECT_THAT(off.err, Not(HasSubstr("etadata")));
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__alpha.metadata.tgz"));
  const Outcome bad = Worker({"run"}, {"BACKUP_METADATA=issues,wikis"});
  EXPECT_NE(bad.status, 0);
  // The log is JSON, so the quotes around the bad word appear with backslashes. The valid word
  // before it does not save the setting.
  EXPECT_THAT(bad.err, HasSubstr(R"(BACKUP_METADATA: \"wikis\" is not issues, pulls)"));
}

}  // namespace
}  // namespace stw::e2e
