#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/increments.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/archive/pull_refs.h"
#include "tests/support/fake_clock.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace stw::archive {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using stw::testing::GitRepo;
using stw::testing::MustGit;
using stw::testing::TempDir;

TEST(KeyTest, BuildsLowerCaseKeys) {
  EXPECT_EQ(Key("Octo", "Hello_World", "bundle").value(), "octo__hello_world.bundle");
  EXPECT_EQ(Key("a", "b", "tarball").value(), "a__b.tar.gz");
  EXPECT_EQ(Key("Octo-Org", "My.Repo", "tarball").value(), "octo-org__my.repo.tar.gz");
}

TEST(KeyTest, RefusesNamesThatCannotBeOneFileName) {
  struct Case {
    std::string owner, name, message;
  };
  const Case cases[] = {
      {".", "r", R"(owner ".": empty or reserved name)"},
      {"..", "r", R"(owner "..": empty or reserved name)"},
      {"o", "", R"(repository name "": empty or reserved name)"},
      {"o", "my repo", R"(repository name "my repo": unsupported character ' ')"},
      {"o", "a/b", R"(repository name "a/b": unsupported character '/')"},
      {"o", "caf\u00e9", "repository name \"caf\u00e9\": unsupported character '\u00e9'"},
      {"o\\x", "r", R"(owner "o\\x": unsupported character '\\')"},
      {"o", std::string("a\0b", 3), R"(repository name "a\x00b": unsupported character '\x00')"},
  };
  for (const auto& c : cases) {
    auto key = Key(c.owner, c.name, "bundle");
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().Message(), c.message);
  }
}

TEST(KeyTest, FormatOfReadsTheExtension) {
  EXPECT_EQ(FormatOf("a__b.tar.gz").value(), "tarball");
  EXPECT_EQ(FormatOf("a__b.bundle").value(), "bundle");
  EXPECT_EQ(FormatOf("a__b.tar.gz.age").value(), "tarball");
  EXPECT_FALSE(FormatOf("a__b.age").has_value());
  EXPECT_EQ(FormatOf("a__b.zip").error().Message(), R"(archive "a__b.zip": unknown extension)");
  EXPECT_EQ(Extension("anything"), "bundle");
}

// The entry names of a tar.gz, as the system's tar lists them.
std::string ListTar(const std::string& path) {
  process::Options options;
  options.path = "tar";
  options.args = {"-tzf", path};
  options.env = {"PATH=/usr/bin:/bin"};
  std::string out;
  options.on_stdout = [&out](std::string_view s) { out += s; };
  EXPECT_EQ(process::Run(Background(), options).exit_code, 0);
  return out;
}

class MakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.str().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    maker_.TempDir = (work_ / "tmp").string();
    maker_.Retry = {4, 1ms, 5ms};
  }

  // A bare remote with two branches, a lightweight and an annotated tag.
  std::string Remote() {
    GitRepo repo((work_ / "src").string());
    repo.Commit({{"README.md", "hello\n"}, {"src/main.c", "int main(){}\n"}}, "first");
    repo.Branch("feature");
    repo.Tag("v1", false);
    repo.Commit({{"README.md", "hello again\n"}}, "second");
    repo.Tag("v2", true);
    const std::string remote = (work_ / "remote.git").string();
    repo.CloneBare(remote);
    head_ = repo.Head();
    return remote;
  }

  size_t WorkDirs() const {
    size_t n = 0;
    if (!fs::exists(maker_.TempDir)) return 0;
    for (const auto& e : fs::directory_iterator(maker_.TempDir))
      n += e.path().filename().string().starts_with("stw-");
    return n;
  }

  TempDir home_, work_;
  Maker maker_;
  std::string head_;
};

TEST_F(MakerTest, BundleHoldsEveryBranchAndTagAndRestores) {
  const Source source{"Octo/Hello", "Hello", Remote(), {}, {}};
  auto made = maker_.Make(Background(), source, "bundle", "octo__hello.bundle");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  Archive archive = std::move(*made);
  EXPECT_EQ(fs::path(archive.Path).filename(), "octo__hello.bundle");
  EXPECT_EQ(archive.HeadCommit, head_);
  const auto digest = crypto::DigestFile(Background(), archive.Path).value();
  EXPECT_EQ(archive.SHA256, digest.sha256);
  EXPECT_EQ(archive.Size, digest.size);
  EXPECT_GT(archive.ClonedBytes, 0);
  EXPECT_EQ(fs::status(maker_.TempDir).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string heads = MustGit("", {"bundle", "list-heads", archive.Path});
  for (const char* ref :
       {"refs/heads/main", "refs/heads/feature", "refs/tags/v1", "refs/tags/v2", "HEAD"}) {
    EXPECT_THAT(heads, HasSubstr(ref)) << ref;
  }
  EXPECT_TRUE(maker_.Check(Background(), archive.Path, "bundle").has_value());

  const std::string dir = archive.WorkDir();
  EXPECT_TRUE(fs::exists(dir));
  archive.Remove();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(WorkDirs(), 0u);
}

TEST_F(MakerTest, TarballHoldsTheTreeUnderOneDirectory) {
  const std::string remote = Remote();
  for (const auto& [name, top] : {std::pair{"tools", "tools/"}, std::pair{"", "repository/"}}) {
    auto made = maker_.Make(Background(), {"octo/tools", name, remote, {}, {}}, "tarball",
                            "octo__tools.tar.gz");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    const std::string listing = ListTar(made->Path);
    for (const auto& line : text::Split(text::TrimSpace(listing), '\n')) {
      EXPECT_TRUE(line.starts_with(top)) << line;
    }
    EXPECT_THAT(listing, HasSubstr(std::string(top) + "src/main.c"));
    EXPECT_TRUE(maker_.Check(Background(), made->Path, "tarball").has_value());
  }
}

TEST_F(MakerTest, EmptyRepositoryIsAnOutcomeAndLeavesNothing) {
  const std::string remote = (work_ / "empty.git").string();
  MustGit("", {"init", "--bare", "--quiet", remote});
  auto made =
      maker_.Make(Background(), {"o/empty", "empty", remote, {}, {}}, "bundle", "o__empty.bundle");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(Is(made.error(), ErrEmpty));
  EXPECT_EQ(made.error().Message(), "repository is empty");
  EXPECT_EQ(WorkDirs(), 0u);
}

TEST_F(MakerTest, UnbornHeadWithOtherBranches) {
  GitRepo repo((work_ / "src").string());
  repo.Commit({{"a.txt", "a"}}, "on main");
  const std::string remote = (work_ / "remote.git").string();
  repo.CloneBare(remote);
  MustGit(remote, {"branch", "-m", "main", "develop"});
  MustGit(remote, {"symbolic-ref", "HEAD", "refs/heads/main"});  // HEAD names no branch now
  const Source source{"o/unborn", "unborn", remote, {}, {}};

  auto bundle = maker_.Make(Background(), source, "bundle", "o__unborn.bundle");
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
  EXPECT_EQ(bundle->HeadCommit, "");
  const std::string heads = MustGit("", {"bundle", "list-heads", bundle->Path});
  EXPECT_THAT(heads, HasSubstr("refs/heads/develop"));
  EXPECT_THAT(heads, Not(HasSubstr("HEAD")));

  auto tarball = maker_.Make(Background(), source, "tarball", "o__unborn.tar.gz");
  ASSERT_FALSE(tarball.has_value());
  EXPECT_EQ(tarball.error().Message(),
            "archive o/unborn: the default branch has no commit to snapshot");

  // From a kept mirror the same outcome leaves the mirror alone.
  maker_.MirrorDir = (work_ / "mirrors").string();
  ASSERT_TRUE(maker_.Make(Background(), source, "bundle", "o__unborn.bundle").has_value());
  const fs::path mirror = work_ / "mirrors" / "o__unborn.git";
  std::ofstream(mirror / "kept-mark");
  EXPECT_EQ(maker_.Make(Background(), source, "tarball", "o__unborn.tar.gz").error().Message(),
            "archive o/unborn: the default branch has no commit to snapshot");
  EXPECT_TRUE(fs::exists(mirror / "kept-mark"));
}

TEST_F(MakerTest, BadInputsFailBeforeCloning) {
  const Source source{"o/r", "r", "/nowhere", {}, {}};
  EXPECT_EQ(maker_.Make(Background(), source, "zip", "k").error().Message(),
            R"(archive o/r: unknown format "zip")");
  for (const char* key : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_TRUE(maker_.Make(Background(), source, "bundle", key)
                    .error()
                    .Message()
                    .starts_with("archive o/r: invalid key "));
  }
  Maker no_temp = maker_;
  no_temp.TempDir = "";
  EXPECT_EQ(no_temp.Make(Background(), source, "bundle", "k").error().Message(),
            "archive o/r: create temporary directory: no temporary directory is configured");
}

TEST_F(MakerTest, MissingSourceFailsPermanentlyAndLeavesNothing) {
  auto made = maker_.Make(Background(),
                          {"o/gone", "gone", (work_ / "gone.git").string(), {}, {"topsecret"}},
                          "bundle", "o__gone.bundle");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Message().starts_with("clone o/gone: git clone --bare --quiet -- "))
      << made.error().Message();
  EXPECT_NE(As<gitexec::Error>(made.error()), nullptr);
  EXPECT_EQ(As<gitexec::Error>(made.error())->ExitCode, 128);
  EXPECT_EQ(WorkDirs(), 0u);
}

TEST_F(MakerTest, TransientCloneFailureIsRetried) {
  const std::string remote = Remote();
  // A git that fails its first clone like a dropped connection.
  const std::string fake = work_.Script(
      "git", "if [ \"$1\" = clone ] && [ ! -e '" + work_.str() + "/failed' ]; then touch '" +
                 work_.str() +
                 "/failed'; echo 'fatal: the remote end hung up unexpectedly' >&2; exit 128; fi\n"
                 "exec git \"$@\"");
  maker_.Git.Path = fake;
  // The clone's duration, on a clock that only the back-off moves, is the
  // back-off.
  const auto clock =
      std::make_shared<stw::testing::FakeClock>(stw::testing::FakeClock::Mode::kAdvancesOnWait);
  maker_.Clock = clock;
  maker_.Retry = {4, 50ms, 50ms, clock};
  auto made = maker_.Make(Background(), {"o/r", "r", remote, {}, {}}, "bundle", "o__r.bundle");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_EQ(clock->Waits().size(), 1u);
  EXPECT_GE(clock->Waits()[0], 25ms);
  EXPECT_EQ(made->CloneDuration, clock->Waits()[0]);
  EXPECT_TRUE(fs::exists(work_ / "failed"));
}

// The refs a bundle holds, one "object ref" line each, sorted.
std::string BundleRefs(const std::string& bundle) {
  auto lines = text::Split(text::TrimSpace(MustGit("", {"bundle", "list-heads", bundle})), '\n');
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// What a fresh clone of remote would bundle.
std::string RemoteRefs(const std::string& remote) {
  std::string listing = MustGit(
      remote, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads", "refs/tags"});
  auto lines = text::Split(text::TrimSpace(listing), '\n');
  lines.push_back(std::string(text::TrimSpace(MustGit(remote, {"rev-parse", "HEAD"}))) + " HEAD");
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_F(MakerTest, KeptMirrorFollowsTheSourceAndFetchesOnlyWhatChanged) {
  const std::string remote = Remote();
  maker_.MirrorDir = (work_ / "mirrors").string();
  const Source source{"o/r", "r", remote, {}, {}};
  auto first = maker_.Make(Background(), source, "bundle", "o__r.bundle");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(BundleRefs(first->Path), RemoteRefs(remote));
  EXPECT_GT(first->ClonedBytes, 0);
  EXPECT_EQ(first->MirrorRenewed, "");
  const fs::path mirror = work_ / "mirrors" / "o__r.git";
  ASSERT_TRUE(fs::exists(mirror));
  EXPECT_EQ(fs::status(work_ / "mirrors").permissions() & fs::perms::all, fs::perms::owner_all);
  // The mirror never records the address (which may carry credentials).
  EXPECT_THAT(stw::testing::ReadFile(mirror / "config"), Not(HasSubstr(remote)));

  // A push, a rewritten branch, a deleted tag and a new default branch.
  GitRepo src((work_ / "src").string());
  src.Commit({{"big.bin", std::string(200000, 'x')}}, "third");
  MustGit(src.dir(), {"push", "--quiet", remote, "main"});
  MustGit(remote, {"update-ref", "refs/heads/feature", "v1^{commit}"});
  MustGit(remote, {"tag", "-d", "v1"});
  MustGit(remote, {"branch", "--quiet", "trunk", "main~1"});
  MustGit(remote, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  auto second = maker_.Make(Background(), source, "bundle", "o__r.bundle");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(BundleRefs(second->Path), RemoteRefs(remote));
  EXPECT_THAT(BundleRefs(second->Path), Not(HasSubstr("refs/tags/v1")));
  EXPECT_EQ(second->HeadCommit,
            std::string(text::TrimSpace(MustGit(remote, {"rev-parse", "trunk"}))));
  EXPECT_GT(second->ClonedBytes, 0);
  // What the fetch brought, not the mirror it updated.
  int64_t mirror_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(mirror)) {
    if (entry.is_regular_file()) mirror_bytes += static_cast<int64_t>(entry.file_size());
  }
  EXPECT_LT(second->ClonedBytes, mirror_bytes - first->ClonedBytes / 2);
  EXPECT_EQ(second->MirrorRenewed, "");

  // The tarball of the same repository uses the same mirror.
  auto tarball = maker_.Make(Background(), source, "tarball", "o__r.tar.gz");
  ASSERT_TRUE(tarball.has_value()) << tarball.error().Message();
  EXPECT_EQ(tarball->ClonedBytes, 0);
  EXPECT_THAT(ListTar(tarball->Path), Not(HasSubstr("big.bin")));  // trunk is main~1
  EXPECT_EQ(WorkDirs(), 3u);  // one per archive: the mirror is not among them
}

TEST_F(MakerTest, UntrustedMirrorIsClonedAfresh) {
  const std::string remote = Remote();
  const std::string other = (work_ / "other.git").string();
  MustGit("", {"clone", "--bare", "--quiet", remote, other});
  maker_.MirrorDir = (work_ / "mirrors").string();
  const fs::path mirror = work_ / "mirrors" / "o__r.git";
  // A git that fails the first run of one subcommand as a damaged mirror would.
  const auto failing_once = [&](const std::string& subcommand, const std::string& message) {
    const std::string flag = (work_ / ("failed-" + subcommand)).string();
    return work_.Script("git-" + subcommand, "for a in \"$@\"; do if [ \"$a\" = " + subcommand +
                                                 " ] && [ ! -e '" + flag + "' ]; then touch '" +
                                                 flag + "'; echo '" + message +
                                                 "' >&2; exit 128; fi; done\nexec git \"$@\"");
  };
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string url, git, renewed;
  };
  const Case cases[] = {
      {"interrupted", [&] { std::ofstream(mirror / "stowline-updating"); }, remote, "",
       "an earlier update of it did not finish"},
      {"moved", [] {}, other, "", "its origin address changed"},
      {"not a repository", [&] { fs::remove(mirror / "HEAD"); }, other, "",
       "it records no origin address"},
      {"fetch refused by the mirror", [] {}, other,
       failing_once("fetch", "fatal: bad object refs/heads/main"), "its fetch failed: git fetch"},
      {"archive checks fail", [] {}, other, failing_once("verify", "error: bundle is damaged"),
       "the archive made from it failed its checks"},
  };
  ASSERT_TRUE(maker_.Make(Background(), {"o/r", "r", remote, {}, {}}, "bundle", "o__r.bundle"));
  for (const auto& c : cases) {
    c.damage();
    Maker maker = maker_;
    if (!c.git.empty()) maker.Git.Path = c.git;
    auto made = maker.Make(Background(), {"o/r", "r", c.url, {}, {}}, "bundle", "o__r.bundle");
    ASSERT_TRUE(made.has_value()) << c.what << ": " << made.error().Message();
    EXPECT_THAT(made->MirrorRenewed, ::testing::StartsWith(c.renewed)) << c.what;
    EXPECT_EQ(BundleRefs(made->Path), RemoteRefs(c.url)) << c.what;
    EXPECT_FALSE(fs::exists(mirror / "stowline-updating")) << c.what;
  }
}

TEST_F(MakerTest, MirrorRefusedByTheRemoteIsKept) {
  const std::string remote = Remote();
  maker_.MirrorDir = (work_ / "mirrors").string();
  ASSERT_TRUE(maker_.Make(Background(), {"o/r", "r", remote, {}, {}}, "bundle", "o__r.bundle"));
  const fs::path mirror = work_ / "mirrors" / "o__r.git";
  const std::string before = MustGit("", {"--git-dir", mirror.string(), "rev-parse", "main"});
  maker_.Git.Path = work_.Script(
      "git-refused",
      "[ \"$1\" = fetch ] && { echo 'fatal: Authentication failed for x' >&2; exit 128; }\n"
      "exec git \"$@\"");
  auto made = maker_.Make(Background(), {"o/r", "r", remote, {}, {}}, "bundle", "o__r.bundle");
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().Message(), HasSubstr("Authentication failed"));
  EXPECT_EQ(MustGit("", {"--git-dir", mirror.string(), "rev-parse", "main"}), before);
  EXPECT_FALSE(fs::exists(mirror / "stowline-updating"));
}

TEST_F(MakerTest, ProbeFingerprintsBranchesAndTags) {
  const std::string remote = Remote();
  auto probe = maker_.Probe(Background(), {"o/r", "r", remote, {}, {}});
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->Head, head_);
  const auto rev = [&](const std::string& what) {
    return std::string(text::TrimSpace(MustGit(remote, {"rev-parse", what})));
  };
  std::vector<std::string> lines = {
      rev("main") + " refs/heads/main",  rev("feature") + " refs/heads/feature",
      rev("v1") + " refs/tags/v1",       rev("v2") + " refs/tags/v2",
      rev("v2^{}") + " refs/tags/v2^{}",
  };
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  EXPECT_EQ(probe->Fingerprint, crypto::Sha256Hex(joined));

  const std::string empty = (work_ / "empty.git").string();
  MustGit("", {"init", "--bare", "--quiet", empty});
  auto none = maker_.Probe(Background(), {"o/e", "e", empty, {}, {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Head, "");
  EXPECT_EQ(none->Fingerprint, crypto::Sha256Hex(""));
}

// A push to pull request number of remote, as from a fork: a commit no
// branch reaches at refs/pull/<number>/head, and GitHub's trial merge at
// refs/pull/<number>/merge. Returns the head commit.
std::string PushPullRequest(const std::string& remote, int number) {
  const auto git = [&remote](const std::vector<std::string>& args) {
    return std::string(text::TrimSpace(MustGit(remote, args)));
  };
  const std::string ref = "refs/pull/" + std::to_string(number);
  const std::string previous = git({"for-each-ref", "--format=%(objectname)", ref + "/head"});
  const std::string head = git({"commit-tree", "main^{tree}", "-p",
                                previous.empty() ? "main" : previous, "-m", "fork work on " + ref});
  git({"update-ref", ref + "/head", head});
  git({"update-ref", ref + "/merge",
       git({"commit-tree", "main^{tree}", "-p", "main", "-p", head, "-m", "trial merge"})});
  return head;
}

// Pull-request heads travel in bundles, from a fresh clone and from a kept
// mirror, in whole bundles and in increments; trial merges never do, and
// without the setting nothing of either does.
TEST_F(MakerTest, BundlesCarryPullRequestHeadsOnlyWhenAsked) {
  const std::string remote = Remote();
  const std::string first_head = PushPullRequest(remote, 1);
  const Source source{"o/r", "r", remote, {}, {}};
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirror" : "fresh clone");
    maker_.MirrorDir = mirrored ? (work_ / "mirrors").string() : "";
    maker_.PullRefs = false;
    auto plain = maker_.Make(Background(), source, "bundle", "o__r.bundle");
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_THAT(BundleRefs(plain->Path), Not(HasSubstr("refs/pull/")));
    EXPECT_EQ(plain->PullRefs, "");

    maker_.PullRefs = true;
    auto made = maker_.Make(Background(), source, "bundle", "o__r.bundle");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    EXPECT_THAT(BundleRefs(made->Path), HasSubstr(first_head + " refs/pull/1/head"));
    EXPECT_THAT(BundleRefs(made->Path), Not(HasSubstr("/merge")));
    auto listed = maker_.ProbePullRefs(Background(), source);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(made->PullRefs, *listed);
    EXPECT_NE(*listed, PullRefsFingerprint({}));
    EXPECT_TRUE(maker_.Check(Background(), made->Path, "bundle").has_value());
  }

  // From the mirror, a second push to the pull request is an increment of
  // what the last bundle left, and applying it moves the head.
  auto base = maker_.Make(Background(), source, "bundle", "o__r.bundle");
  ASSERT_TRUE(base.has_value()) << base.error().Message();
  const std::string second_head = PushPullRequest(remote, 1);
  auto increment = maker_.Make(Background(), source, "bundle", "o__r.bundle", &base->Refs);
  ASSERT_TRUE(increment.has_value()) << increment.error().Message();
  EXPECT_TRUE(increment->Increment);
  EXPECT_EQ(increment->Refs.at("refs/pull/1/head"), second_head);
  const Refs changes = {{"refs/pull/1/head", second_head}};
  EXPECT_TRUE(maker_.CheckChain(Background(), base->Path, {increment->Path}, changes).has_value());
  const std::string restored = (work_ / "restored.git").string();
  MustGit("", {"clone", "--mirror", "--quiet", base->Path, restored});
  ASSERT_TRUE(ApplyIncrements(Background(), maker_.Git, restored, {increment->Path}, changes));
  EXPECT_EQ(text::TrimSpace(MustGit(restored, {"rev-parse", "refs/pull/1/head"})), second_head);

  // A trial merge is not a ref a chain may name.
  EXPECT_FALSE(ApplyIncrements(Background(), maker_.Git, restored, {},
                               {{"refs/pull/1/merge", second_head}}));
}

// Only refs/pull/<digits>/head travels: names the fetch refspec's "*" also
// matches are no pull request's head, and the bundle, the chain's record
// of its refs and the heads' fingerprint all leave them out alike.
TEST_F(MakerTest, BundlesCarryNoRefThatOnlyLooksLikeAPullRequestHead) {
  const std::string remote = Remote();
  const std::string head = PushPullRequest(remote, 7);
  for (const std::string stray : {"refs/pull/abc/head", "refs/pull/-1/head", "refs/pull/2/x/head"})
    MustGit(remote, {"update-ref", stray, head});
  const Source source{"o/r", "r", remote, {}, {}};
  maker_.PullRefs = true;
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirror" : "fresh clone");
    maker_.MirrorDir = mirrored ? (work_ / "mirrors").string() : "";
    auto made = maker_.Make(Background(), source, "bundle", "o__r.bundle");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    const std::string refs = BundleRefs(made->Path);
    EXPECT_THAT(refs, HasSubstr(head + " refs/pull/7/head"));
    for (const std::string stray : {"refs/pull/abc/", "refs/pull/-1/", "refs/pull/2/x"})
      EXPECT_THAT(refs, Not(HasSubstr(stray))) << refs;
    auto listed = maker_.ProbePullRefs(Background(), source);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(made->PullRefs, *listed);
  }
}

std::string Gzip(const std::string& data) {
  std::string out(compressBound(data.size()) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(MakerTest, CheckFindsDamage) {
  const std::string remote = Remote();
  auto tar = maker_.Make(Background(), {"o/r", "r", remote, {}, {}}, "tarball", "o__r.tar.gz");
  auto bundle = maker_.Make(Background(), {"o/r", "r", remote, {}, {}}, "bundle", "o__r.bundle");
  ASSERT_TRUE(tar.has_value() && bundle.has_value());
  const std::string good = stw::testing::ReadFile(tar->Path);

  // The tar stream split over two gzip members is still one good archive.
  MustGit(remote, {"archive", "--format=tar", "-o", (work_ / "plain.tar").string(), "HEAD"});
  const std::string plain = stw::testing::ReadFile(work_ / "plain.tar");
  const auto multi =
      work_.Write("multi.tar.gz", Gzip(plain.substr(0, 700)) + Gzip(plain.substr(700)));
  EXPECT_TRUE(maker_.Check(Background(), multi.string(), "tarball").has_value());

  struct Case {
    std::string name, content, prefix;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), ""},
      {"garbage", good + "trailing garbage", "gzip: invalid header"},
      {"flipped", flipped, ""},
      {"empty", "", "gzip: EOF"},
      {"notgzip", "plain text", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    const auto path = work_.Write(c.name + ".tar.gz", c.content);
    auto checked = maker_.Check(Background(), path.string(), "tarball");
    ASSERT_FALSE(checked.has_value()) << c.name;
    const std::string& message = checked.error().Message();
    if (c.prefix.empty()) {
      EXPECT_TRUE(message.starts_with("tar: ") || message.starts_with("gzip: "))
          << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.prefix) << c.name;
    }
  }

  std::string damaged = stw::testing::ReadFile(bundle->Path);
  damaged[damaged.size() - 30] ^= 0x01;
  const auto bad_bundle = work_.Write("bad.bundle", damaged);
  auto checked = maker_.Check(Background(), bad_bundle.string(), "bundle");
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().Message().starts_with("clone the bundle: ") ||
              checked.error().Message().starts_with("git fsck: "))
      << checked.error().Message();
  EXPECT_EQ(maker_.Check(Background(), "x", "zip").error().Message(),
            R"(check x: unknown format "zip")");
  EXPECT_EQ(WorkDirs(), 2u);  // only the two archives made above
}

TEST_F(MakerTest, RemoveStaleDeletesOnlyOldWorkingDirectories) {
  const fs::path root = maker_.TempDir;
  fs::create_directories(root);
  const auto old_time = fs::file_time_type::clock::now() - 25h;
  const auto make_dir = [&](const std::string& name, bool old) {
    fs::create_directories(root / name / "repo.git");
    if (old) fs::last_write_time(root / name, old_time);
  };
  make_dir("stw-a__b.bundle-old", true);
  make_dir("stw-check-old", true);
  make_dir("stw-fresh", false);
  make_dir("other-old", true);
  std::ofstream(root / "stw-file") << "x";
  fs::last_write_time(root / "stw-file", old_time);

  auto [removed, err] = maker_.RemoveStale(24h);
  EXPECT_FALSE(err);
  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(fs::exists(root / "stw-a__b.bundle-old"));
  EXPECT_FALSE(fs::exists(root / "stw-check-old"));
  EXPECT_TRUE(fs::exists(root / "stw-fresh"));
  EXPECT_TRUE(fs::exists(root / "other-old"));
  EXPECT_TRUE(fs::exists(root / "stw-file"));

  Maker missing = maker_;
  missing.TempDir = (work_ / "never-made").string();
  EXPECT_EQ(missing.RemoveStale(24h).first, 0);
  EXPECT_FALSE(fs::exists(missing.TempDir));
}

}  // namespace
}  // namespace stw::archive
