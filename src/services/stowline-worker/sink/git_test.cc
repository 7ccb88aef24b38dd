/*
 * Tests the git sink against real repositories in temporary directories. Most tests create a bare
 * repository as the destination, open a sink on a clone of it, put and commit archives, and then
 * read the destination with plain git commands, so the sink's own view is not what gets trusted.
 * Races, conflicts and failing pushes are produced by a second writer or by shell scripts that
 * stand in for the git binary, which makes them repeatable. Reopening the same clone directory
 * plays the part of the next run.
 */
#include "services/stowline-worker/sink/git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/sink/conformance.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/fakehub/fakehub.h"

namespace stw::sink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stw::testing::MustGit;
using stw::testing::TempDir;
using ::testing::HasSubstr;

// A base runner that ignores the user's and the system's git configuration,
// so the sink's own settings are all that give it an identity.
gitexec::Runner BaseGit() {
  gitexec::Runner git;
  git.Env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  // Ends a git command that hangs, so that it fails the test and does not block it.
  git.Timeout = 60s;
  return git;
}

// The branch, batch size and file limit stay unset, so tests built on this also exercise the
// defaults that OpenGit fills in.
GitOptions Options(const std::string& dir, const std::string& remote) {
  GitOptions options;
  options.Dir = dir;
  options.Remote = remote;
  options.AuthorName = "Backup";
  options.AuthorEmail = "backup@example.com";
  options.Git = BaseGit();
  options.Retry = {2, 10ms, 20ms};
  // Setting a logger, even a default one, keeps the sink from falling back to the process-wide
  // logger.
  options.Log = logging::Logger();
  return options;
}

// Naming the initial branch makes the destination's HEAD independent of the git defaults on the
// machine. The repository has no commits yet, so main does not exist until the first push.
std::string NewBare(const std::string& path) {
  MustGit("", {"init", "--quiet", "--bare", "--initial-branch=main", path});
  return path;
}

// Throws because the ASSERT macros work only in functions that return void. The exception ends the
// test with the sink's message.
std::unique_ptr<Git> MustOpen(GitOptions options) {
  auto sink = Git::OpenGit(Background(), std::move(options));
  if (!sink) throw std::runtime_error(sink.error().Message());
  return std::move(*sink);
}

// Declares the true size and digest of the content, so the verification inside the sink's Put
// succeeds.
Status Put(Sink& sink, const std::string& key, const std::string& content) {
  MemoryStream in(content);
  return sink.Put(Background(), key, in, static_cast<int64_t>(content.size()),
                  crypto::Sha256Hex(content));
}

// What the destination's branch holds: file names of its head tree.
std::string Tree(const std::string& bare, const std::string& branch = "main") {
  // One name per line in git's sorted order, each ending in a newline. It fails when the branch
  // does not exist.
  return MustGit(bare, {"ls-tree", "--name-only", branch});
}

// Newest commit first, so the expected strings in the tests read backwards in time.
std::string Subjects(const std::string& bare) {
  return MustGit(bare, {"log", "--format=%s", "main"});
}

INSTANTIATE_TEST_SUITE_P(Git, SinkConformance,
                         ::testing::Values(SinkUnderTest{
                             "git",
                             [](const std::string& scratch) -> std::shared_ptr<Sink> {
                               // Destination and clone both live in the scratch directory of the
                               // test.
                               const std::string bare = NewBare(scratch + "/dest.git");
                               return MustOpen(Options(scratch + "/clone", bare));
                             }}),
                         [](const auto& param_info) { return param_info.param.name; });

// Each case has one wrong setting. The check that the clone directory is absent holds because
// OpenGit validates everything before ensureClone runs.
TEST(GitSinkOpenTest, SettingsAreCheckedBeforeTheDirectoryIsTouched) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  struct Case {
    std::string dir, remote, branch, want;
  };
  // The empty branch in the first two cases is not an error, as it is replaced by the default. The
  // last two are names git rejects: one has two dots in a row, the other starts with a dash.
  const Case cases[] = {
      {"", bare, "", "git sink: REPOS_PATH is empty"},
      {(tmp / "clone").string(), "", "", "git sink: BACKUP_REPO_PATH is empty"},
      {(tmp / "clone").string(), bare, "bad..name", "git sink: invalid branch \"bad..name\": "},
      {(tmp / "clone").string(), bare, "-x", "git sink: invalid branch \"-x\": "},
  };
  for (const auto& c : cases) {
    GitOptions options = Options(c.dir, c.remote);
    options.Branch = c.branch;
    auto opened = Git::OpenGit(Background(), options);
    ASSERT_FALSE(opened.has_value()) << c.branch;
    EXPECT_THAT(opened.error().Message(), ::testing::StartsWith(c.want));
    EXPECT_FALSE(fs::exists(tmp / "clone")) << c.branch;
  }
}

// Neither the destination nor the new clone has a commit, so sync resets nothing and the first
// Commit must create main on both sides.
TEST(GitSinkOpenTest, FirstCommitOfAnEmptyDestinationCreatesTheDefaultBranch) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  auto sink = MustOpen(Options((tmp / "clone").string(), bare));
  EXPECT_EQ(sink->Dir(), (tmp / "clone").string());
  // Options sets neither value, so these are the defaults: 10 archives per batch and 100 * 1024 *
  // 1024 = 104857600 bytes per file.
  EXPECT_EQ(sink->BatchSize(), 10);
  EXPECT_EQ(sink->Limit(), 104857600);
  ASSERT_TRUE(Put(*sink, "octo__a.bundle", "a").has_value());
  ASSERT_TRUE(sink->Commit(Background(), "Back up octo/a").has_value());
  EXPECT_EQ(Tree(bare), "octo__a.bundle\n");
  // Prints the author line, then the whole message, so that the sign-off at its end can be checked
  // as well.
  const std::string body = MustGit(bare, {"log", "-1", "--format=%an <%ae>%n%B", "main"});
  EXPECT_THAT(body, HasSubstr("Backup <backup@example.com>\nBack up octo/a\n"));
  EXPECT_THAT(body, HasSubstr("Signed-off-by: Backup <backup@example.com>"));
  // Stored files carry no sidecar and the stat has no digest.
  EXPECT_EQ(sink->Stat(Background(), "octo__a.bundle")->SHA256, "");
}

TEST(GitSinkOpenTest, ReposPathMustBeAClonEmptyOrAbsent) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  tmp.Write("busy/notes.txt", "mine");
  auto refused = Git::OpenGit(Background(), Options((tmp / "busy").string(), bare));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "git sink: " + (tmp / "busy").string() +
                " is not empty and is not a git clone; move it away or set REPOS_PATH");
  // The refusal must come before any clean-up, so the file is still there.
  EXPECT_EQ(stw::testing::ReadFile(tmp / "busy/notes.txt"), "mine");

  fs::create_directories(tmp / "empty");
  struct stat before {};
  ASSERT_EQ(stat((tmp / "empty").c_str(), &before), 0);
  MustOpen(Options((tmp / "empty").string(), bare));
  struct stat after {};
  ASSERT_EQ(stat((tmp / "empty").c_str(), &after), 0);
  // The same inode shows that the existing directory was filled and not removed and created again,
  // which would matter for a mount point or for its permissions.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(fs::exists(tmp / "empty/.git"));
}

TEST(GitSinkOpenTest, OriginIsCorrectedOrAdded) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  const std::string clone = (tmp / "clone").string();
  MustOpen(Options(clone, bare));
  // A second spelling of the same repository: the text differs, so configure must rewrite origin,
  // yet the fetch that follows still works.
  const std::string file_url = "file://" + bare;
  MustOpen(Options(clone, file_url));
  EXPECT_EQ(text::TrimSpace(MustGit(clone, {"config", "--get", "remote.origin.url"})), file_url);
  // Without the remote, reading its URL exits with code 1, which takes the branch of configure
  // that adds origin.
  MustGit(clone, {"remote", "remove", "origin"});
  MustOpen(Options(clone, bare));
  EXPECT_EQ(text::TrimSpace(MustGit(clone, {"config", "--get", "remote.origin.url"})), bare);
}

TEST(GitSinkOpenTest, WithoutAnIdentityOpeningFails) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  GitOptions options = Options((tmp / "clone").string(), bare);
  options.AuthorName.clear();
  options.AuthorEmail.clear();
  // Without this setting git may make up an identity from the login and host name, and opening
  // would succeed on some machines. The base runner already hides the user's configuration.
  options.Git.Config.push_back({"user.useConfigOnly", "true"});
  auto opened = Git::OpenGit(Background(), options);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(
      opened.error().Message(),
      ::testing::StartsWith(
          "git sink: git has no commit identity; set BACKUP_GIT_AUTHOR_NAME and BACKUP_GIT_AUTHOR_EMAIL or configure user.name and user.email: "));
}

TEST(GitSinkOpenTest, ReadOnlyTouchesNothingAndRefusesChanges) {
  TempDir tmp;
  // The empty remote is accepted because a read-only opening returns before the remote is checked.
  GitOptions options = Options((tmp / "nowhere").string(), "");
  options.ReadOnly = true;
  auto sink = MustOpen(options);
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_TRUE(Is(Put(*sink, "a__b.bundle", "x").error(), ErrReadOnly));
  EXPECT_TRUE(Is(sink->Delete(Background(), "a__b.bundle").error(), ErrReadOnly));
  EXPECT_TRUE(Is(sink->Commit(Background(), "m").error(), ErrReadOnly));
  // Reading is allowed even though the directory does not exist: the missing path simply gives
  // ErrNotFound.
  EXPECT_TRUE(Is(sink->Stat(Background(), "a__b.bundle").error(), ErrNotFound));
}

// Streams n zero bytes.
class Zeros : public ReadStream {
 public:
  // Supplies an archive of any size without holding it in memory.
  explicit Zeros(int64_t n) : left_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once left_ reaches 0 this gives 0, and a read of 0 bytes marks the end of the stream.
    const size_t take = std::min<size_t>(n, static_cast<size_t>(left_));
    std::fill_n(buf, take, '\0');
    left_ -= static_cast<int64_t>(take);
    return take;
  }

 private:
  int64_t left_;
};

TEST(GitSinkPutTest, GitHubsFileLimitIsTheLargestArchiveAccepted) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  auto sink = MustOpen(Options((tmp / "clone").string(), bare));
  constexpr int64_t kLimit = 104857600;
  crypto::Sha256 hash;
  const std::string mebibyte(1024 * 1024, '\0');
  // 100 rounds of 1 MiB give the digest of exactly kLimit zero bytes without a 100 MiB buffer.
  for (int i = 0; i < 100; ++i) hash.Update(mebibyte);
  const std::string digest = hash.HexDigest();

  // The digest does not belong to kLimit + 1 bytes, but that plays no part: the declared size is
  // refused before the stream is read.
  Zeros over(kLimit + 1);
  auto refused = sink->Put(Background(), "big__one.bundle", over, kLimit + 1, digest);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrTooLarge));
  // Both sizes print as 100.0 MiB, because the one byte too many disappears in the rounding.
  EXPECT_EQ(
      refused.error().Message(),
      "sink: archive is larger than the sink accepts: big__one.bundle is 100.0 MiB and GitHub rejects files over 100.0 MiB");
  // A count of one also rules out a temporary file left by the refused put.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "clone"), fs::directory_iterator()), 1)
      << "only .git";

  // Exactly the limit must pass, as the sink compares with "greater than".
  Zeros exact(kLimit);
  ASSERT_TRUE(sink->Put(Background(), "big__one.bundle", exact, kLimit, digest).has_value());
  EXPECT_EQ(fs::file_size(tmp / "clone/big__one.bundle"), static_cast<uintmax_t>(kLimit));
}

// Covers three batches: one with a repeated put and a delete of an unknown key, one with a real
// delete, and one that changes nothing.
TEST(GitSinkCommitTest, BatchesStageEachKeyOnceAndEmptyCommitsDoNothing) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  const std::string clone = (tmp / "clone").string();
  auto sink = MustOpen(Options(clone, bare));
  ASSERT_TRUE(Put(*sink, "o__a.bundle", "one").has_value());
  ASSERT_TRUE(Put(*sink, "o__a.bundle", "two").has_value());
  ASSERT_TRUE(Put(*sink, "o__b.bundle", "b").has_value());
  // This key was never stored. It is recorded in the batch all the same, and must not make the
  // commit fail.
  ASSERT_TRUE(sink->Delete(Background(), "o__never.bundle").has_value());
  ASSERT_TRUE(sink->Commit(Background(), "first batch").has_value());
  EXPECT_EQ(Tree(bare), "o__a.bundle\no__b.bundle\n");
  EXPECT_EQ(MustGit(bare, {"show", "main:o__a.bundle"}), "two");

  ASSERT_TRUE(sink->Delete(Background(), "o__b.bundle").has_value());
  ASSERT_TRUE(sink->Commit(Background(), "second batch").has_value());
  EXPECT_EQ(Tree(bare), "o__a.bundle\n");
  EXPECT_EQ(Subjects(bare), "second batch\nfirst batch\n");

  // With nothing staged and nothing unpushed no commit is made and the
  // destination is not even contacted: an unreachable origin does not matter.
  MustGit(clone, {"remote", "set-url", "origin", (tmp / "gone.git").string()});
  // The batch is not empty here, as it holds this key, but it leaves nothing to stage. Pointing
  // origin at a path that does not exist would turn a push into an error.
  ASSERT_TRUE(sink->Delete(Background(), "o__never.bundle").has_value());
  ASSERT_TRUE(sink->Commit(Background(), "nothing").has_value());
  // Still the two commits of the earlier batches.
  EXPECT_EQ(text::TrimSpace(MustGit(clone, {"rev-list", "--count", "HEAD"})), "2");
}

// Another clone of the destination that commits and pushes on its own.
class OtherWriter {
 public:
  // Works on an empty destination too, since git can clone a repository without commits.
  OtherWriter(const TempDir& tmp, const std::string& bare) : dir_((tmp / "other").string()) {
    MustGit("", {"clone", "--quiet", bare, dir_});
  }
  void Push(const std::string& name, const std::string& content) {
    MustGit(dir_, {"fetch", "--quiet", "origin"});
    // The second member of the outcome is the error, so the reset runs only if origin/main exists.
    // On an empty destination there is nothing to reset to.
    if (!stw::testing::FixtureGit()
             .Run(Background(), dir_, {"rev-parse", "--verify", "--quiet", "origin/main"})
             .second) {
      // Starting from the destination's head makes the push below a fast-forward, so this writer
      // is not rejected itself.
      MustGit(dir_, {"reset", "--quiet", "--hard", "origin/main"});
    }
    std::ofstream(fs::path(dir_) / name) << content;
    MustGit(dir_, {"add", "--", name});
    MustGit(dir_, {"commit", "--quiet", "-m", "other writer: " + name});
    // Names the target ref in full, so the push does not depend on what the local branch is
    // called.
    MustGit(dir_, {"push", "--quiet", "origin", "HEAD:refs/heads/main"});
  }

 private:
  std::string dir_;
};

// A git that lets another writer push right before each of the sink's first
// `times` pushes, after the sink's own fetch: a race no timing could
// reproduce reliably.
gitexec::Runner RacingGit(const TempDir& tmp, const std::string& bare, int times) {
  // The destination needs a main branch before the first push, because the racer pulls from it;
  // the tests therefore push a commit beforehand.
  const std::string racer = (tmp / "racer").string();
  MustGit("", {"clone", "--quiet", bare, racer});
  const std::string settings = "racer='" + racer + "'\ncount='" + (tmp / "count").string() +
                               "'\ntimes=" + std::to_string(times) + "\n";
  gitexec::Runner git = BaseGit();
  // Each git command starts the script afresh, so the number of races is kept in a file. With
  // times=1 the first push finds n=0 and races, the second finds n=1 and goes straight to git. The
  // racer calls git from PATH and not this script, so it does not race itself. If its own push
  // fails, exit code 99 makes the sink's push fail instead of hiding the broken setup.
  git.Path = tmp.Script("racing-git", settings + R"(
n=$(cat "$count" 2>/dev/null || echo 0)
if [ "$1" = push ] && [ "$n" -lt "$times" ]; then
  n=$((n + 1)); echo "$n" > "$count"
  (cd "$racer" && git pull --quiet --rebase origin main &&
   echo "race $n" > "race-$n.txt" && git add "race-$n.txt" &&
   git -c user.name=Racer -c user.email=racer@example.com commit --quiet -m "race $n" &&
   git push --quiet origin HEAD:refs/heads/main) >/dev/null 2>&1 || exit 99
fi
exec git "$@"
)");
  return git;
}

TEST(GitSinkCommitTest, APushRejectedOnceIsRebasedAndPushedAgain) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  // Gives the racer a main branch to pull from.
  OtherWriter(tmp, bare).Push("seed.txt", "seed");
  GitOptions options = Options((tmp / "clone").string(), bare);
  options.Git = RacingGit(tmp, bare, 1);
  auto sink = MustOpen(options);
  ASSERT_TRUE(Put(*sink, "o__a.bundle", "a").has_value());
  ASSERT_TRUE(sink->Commit(Background(), "batch").has_value());
  // The batch sits on top of "race 1", which shows that it was rebased and not merged or forced
  // over the other commit.
  EXPECT_EQ(Subjects(bare), "batch\nrace 1\nother writer: seed.txt\n");
  EXPECT_EQ(Tree(bare), "o__a.bundle\nrace-1.txt\nseed.txt\n");
}

// The racer also gets in before the push that follows the rebase. The sink gives up at that point,
// and the destination holds only the other writer's commits.
TEST(GitSinkCommitTest, APushRejectedTwiceIsAnError) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  OtherWriter(tmp, bare).Push("seed.txt", "seed");
  GitOptions options = Options((tmp / "clone").string(), bare);
  options.Git = RacingGit(tmp, bare, 2);
  auto sink = MustOpen(options);
  ASSERT_TRUE(Put(*sink, "o__a.bundle", "a").has_value());
  auto committed = sink->Commit(Background(), "batch");
  ASSERT_FALSE(committed.has_value());
  EXPECT_THAT(committed.error().Message(), ::testing::StartsWith("git sink: push: "));
  EXPECT_EQ(Subjects(bare), "race 2\nrace 1\nother writer: seed.txt\n");
}

// A batch that changed o__a.bundle while another writer changed it too: its
// commit fails and the batch stays committed in the clone.
struct ConflictedBatch {
  // The members are initialized in the order of their declaration, and other clones bare, so bare
  // has to be declared before it.
  explicit ConflictedBatch(const TempDir& tmp)
      : bare(NewBare((tmp / "dest.git").string())),
        other(tmp, bare),
        clone((tmp / "clone").string()) {
    // Pushed before the sink opens, so both sides later change the same file from a common
    // starting point, which is what makes the rebase conflict.
    other.Push("o__a.bundle", "theirs");
    sink = MustOpen(Options(clone, bare));
    // EXPECT and not ASSERT, since a constructor cannot use the returning form.
    EXPECT_TRUE(Put(*sink, "o__a.bundle", "ours").has_value());
    // Arrives after the sink has fetched, so the sink learns of it only when its push is rejected.
    other.Push("o__a.bundle", "theirs again");
    committed = sink->Commit(Background(), "ours");
  }

  std::string bare;
  OtherWriter other;
  std::string clone;
  std::unique_ptr<Git> sink;
  Status committed;
};

TEST(GitSinkCommitTest, AConflictingWriterKeepsTheBatchCommittedForTheNextCommit) {
  TempDir tmp;
  ConflictedBatch batch(tmp);
  const std::string& bare = batch.bare;
  const std::string& clone = batch.clone;
  auto& sink = batch.sink;
  const Status& committed = batch.committed;
  ASSERT_FALSE(committed.has_value());
  EXPECT_THAT(
      committed.error().Message(),
      ::testing::StartsWith(
          "git sink: the destination changed and this batch cannot be rebased onto it (the same archive changed on both sides): "));
  // The failed rebase must not stay open in the clone, or later git operations there would be
  // blocked.
  EXPECT_FALSE(fs::exists(fs::path(clone) / ".git/rebase-merge"));
  // The clone's head is the batch's own commit again, while the destination keeps the other
  // writer's content.
  EXPECT_EQ(MustGit(clone, {"log", "-1", "--format=%s"}), "ours\n");
  EXPECT_EQ(MustGit(bare, {"show", "main:o__a.bundle"}), "theirs again");

  // Once the conflict is gone, the next commit pushes the kept batch.
  MustGit(clone, {"reset", "--quiet", "--hard", "origin/main"});
  ASSERT_TRUE(Put(*sink, "o__b.bundle", "b").has_value());
  ASSERT_TRUE(sink->Commit(Background(), "next").has_value());
  EXPECT_EQ(Tree(bare), "o__a.bundle\no__b.bundle\n");
}

TEST(GitSinkStateTest, ARebaseOrMergeLeftInTheCloneIsEndedByTheNextOpening) {
  for (const char* left : {"rebase", "merge"}) {
    SCOPED_TRACE(left);
    TempDir tmp;
    ConflictedBatch batch(tmp);
    ASSERT_FALSE(batch.committed.has_value());
    // Closes the first sink, so that only the state on disk carries over to the next opening.
    batch.sink.reset();
    const std::string& bare = batch.bare;
    const std::string& clone = batch.clone;
    // What a run killed in the middle of its rebase leaves (or a person's
    // unfinished merge): a conflicted operation in progress.
    MustGit(clone, {"fetch", "--quiet", "origin"});
    // An error is expected here: the command stops at the conflict and leaves its state behind,
    // which the next check confirms.
    EXPECT_TRUE(stw::testing::FixtureGit().Run(Background(), clone, {left, "origin/main"}).second);
    ASSERT_TRUE(fs::exists(fs::path(clone) / ".git" /
                           (std::string(left) == "rebase" ? "rebase-merge" : "MERGE_HEAD")));

    // The destination moves before the push, so the batch must be rebased.
    GitOptions options = Options(clone, bare);
    // A push that went through at once would not need a rebase, and a leftover operation could go
    // unnoticed. The forced race makes the sink start one.
    options.Git = RacingGit(tmp, bare, 1);
    auto sink = MustOpen(options);
    ASSERT_TRUE(Put(*sink, "o__b.bundle", "b").has_value());
    auto committed = sink->Commit(Background(), "next");
    ASSERT_TRUE(committed.has_value()) << committed.error().Message();
    EXPECT_EQ(Tree(bare), "o__a.bundle\no__b.bundle\nrace-1.txt\n");
    // The conflicting local commit was dropped when the opening reset the clone to the
    // destination, so the other writer's content stands.
    EXPECT_EQ(MustGit(bare, {"show", "main:o__a.bundle"}), "theirs again");
  }
}

TEST(GitSinkStateTest, AnInterruptedBatchIsListedThenResetByTheNextOpening) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  const std::string clone = (tmp / "clone").string();
  {
    auto sink = MustOpen(Options(clone, bare));
    ASSERT_TRUE(Put(*sink, "o__kept.bundle", "kept").has_value());
    ASSERT_TRUE(sink->Commit(Background(), "kept").has_value());
    // Neither of these two puts is committed before the sink goes out of scope, like a run that
    // ended in the middle of a batch: one adds a file, the other changes a committed one.
    ASSERT_TRUE(Put(*sink, "o__lost.bundle", "lost").has_value());
    ASSERT_TRUE(Put(*sink, "o__kept.bundle", "changed").has_value());
  }
  tmp.Write("clone/.~stw-leftover", "partial");
  GitOptions read_only = Options(clone, "");
  // A read-only opening cleans nothing up, so it can still report what the interrupted run left,
  // including the temporary file.
  read_only.ReadOnly = true;
  auto reader = MustOpen(read_only);
  EXPECT_EQ(*reader->Uncommitted(Background()),
            (std::set<std::string>{".~stw-leftover", "o__kept.bundle", "o__lost.bundle"}));

  // The writable opening resets the changed file to its committed content and removes the two
  // untracked ones.
  auto sink = MustOpen(Options(clone, bare));
  EXPECT_EQ(*sink->Uncommitted(Background()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(fs::path(clone) / "o__lost.bundle"));
  EXPECT_EQ(stw::testing::ReadFile(fs::path(clone) / "o__kept.bundle"), "kept");

  // A staged rename concerns two paths, and both the old and the new name must be reported.
  MustGit(clone, {"mv", "o__kept.bundle", "o__moved.bundle"});
  EXPECT_EQ(*sink->Uncommitted(Background()),
            (std::set<std::string>{"o__kept.bundle", "o__moved.bundle"}));
}

// A listing tells what the clone holds now: the last commit, with the
// batch's puts and without its deletes, and an interrupted batch's files as
// a read-only opening finds them, but never a write under way.
TEST(GitSinkStateTest, AListingUnderAPrefixTellsTheCommitAndTheBatchSinceIt) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  const std::string clone = (tmp / "clone").string();
  {
    auto sink = MustOpen(Options(clone, bare));
    ASSERT_TRUE(Put(*sink, "o__a.bundle", "a").has_value());
    ASSERT_TRUE(Put(*sink, "o__b.bundle", "b").has_value());
    ASSERT_TRUE(sink->Commit(Background(), "a and b").has_value());
    ASSERT_TRUE(sink->Delete(Background(), "o__a.bundle").has_value());
    ASSERT_TRUE(Put(*sink, "o__c.bundle", "c").has_value());
    // The deleted o__a.bundle is gone and o__c.bundle is there although neither change is
    // committed, because the listing reads the directory.
    EXPECT_EQ(*sink->ListUnder(Background(), "o__"),
              (std::vector<std::string>{"o__b.bundle", "o__c.bundle"}));
  }
  tmp.Write("clone/.~stw-leftover", "partial");
  GitOptions read_only = Options(clone, "");
  read_only.ReadOnly = true;
  // The empty prefix matches every key, so the temporary file is missing because listings skip it
  // and not because of the prefix.
  EXPECT_EQ(*MustOpen(read_only)->ListUnder(Background(), ""),
            (std::vector<std::string>{"o__b.bundle", "o__c.bundle"}));
}

TEST(GitSinkStateTest, LocalCommitsOfABranchTheDestinationLacksArePushedNext) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  const std::string clone = (tmp / "clone").string();
  {
    GitOptions options = Options(clone, bare);
    // Only the push fails. Cloning, fetching and committing go to the real git, so the commit
    // exists in the clone and nowhere else.
    options.Git.Path = tmp.Script("no-push-git", R"(
[ "$1" = push ] && { echo "fatal: unable to access: Could not resolve host" >&2; exit 128; }
exec git "$@"
)");
    options.Retry = {1, 1ms, 1ms};
    auto sink = MustOpen(options);
    ASSERT_TRUE(Put(*sink, "o__a.bundle", "a").has_value());
    ASSERT_FALSE(sink->Commit(Background(), "stranded").has_value());
  }
  // The new sink knows nothing of the earlier failure. It finds that the destination has no main
  // while the clone does, and from that concludes that commits are waiting.
  auto sink = MustOpen(Options(clone, bare));
  // Nothing was put, yet this commit must push. The log below shows only "stranded", so no empty
  // commit was made for the new message.
  ASSERT_TRUE(sink->Commit(Background(), "nothing new").has_value());
  EXPECT_EQ(Subjects(bare), "stranded\n");
}

TEST(GitSinkStateTest, InfoDescribesTheClonesBranch) {
  TempDir tmp;
  const std::string bare = NewBare((tmp / "dest.git").string());
  const std::string clone = (tmp / "clone").string();
  auto sink = MustOpen(Options(clone, bare));
  // One commit per archive gives the three commits expected below.
  for (const std::string name : {"o__a.bundle", "o__b.bundle", "o__c.bundle"}) {
    ASSERT_TRUE(Put(*sink, name, name).has_value());
    ASSERT_TRUE(sink->Commit(Background(), "add " + name).has_value());
  }
  // Together with main this makes two branches.
  MustGit(clone, {"branch", "old"});
  MustGit(clone, {"tag", "v1"});
  auto info = sink->Info(Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->HeadCommit, text::TrimSpace(MustGit(clone, {"rev-parse", "HEAD"})));
  // Only the subject is expected, without the sign-off that Commit adds to the message.
  EXPECT_EQ(info->HeadMessage, "add o__c.bundle");
  // A wide margin, which still catches a time in the wrong unit or one that was never set.
  EXPECT_LT(std::chrono::abs(info->HeadTime - std::chrono::system_clock::now()), 5min);
  EXPECT_EQ(info->Commits, 3);
  EXPECT_EQ(info->Branches, 2);
  EXPECT_EQ(info->Tags, 1);

  // A clone of an empty destination has no head commit, so Info must return an error and not a
  // record of zeros.
  TempDir empty;
  auto fresh = MustOpen(Options((empty / "clone").string(), NewBare((empty / "d.git").string())));
  EXPECT_THAT(fresh->Info(Background()).error().Message(),
              ::testing::StartsWith("git sink: read head commit: "));
}

TEST(GitSinkHttpTest, AnAuthorizedDestinationOverHttpNeverShowsItsToken) {
  TempDir tmp;
  fakehub::FakeHub hub((tmp / "hub").string());
  hub.AddRepo({.owner = "octo", .name = "backups", .is_private = true});
  hub.Start();
  const std::string remote = hub.URL() + "/octo/backups.git";
  const std::string token = "ghs_destinationSecret123";
  const gitexec::ConfigParameter header = gitexec::BasicAuthHeader(remote, token);
  // The parameter's value is a whole header line, while the hub is given only what follows
  // "Authorization: ".
  hub.RequireGitAuthorization(header.Value.substr(std::string("Authorization: ").size()));

  GitOptions options = Options((tmp / "clone").string(), remote);
  options.Git.Config.push_back(header);
  // Hands the token to the runner as a secret, apart from the header that carries it.
  options.Git.Secrets.push_back(token);
  {
    auto sink = MustOpen(options);
    ASSERT_TRUE(Put(*sink, "o__a.bundle", "a").has_value());
    ASSERT_TRUE(sink->Commit(Background(), "over http").has_value());
  }
  EXPECT_EQ(Tree(hub.RepoDir("octo", "backups")), "o__a.bundle\n");

  const std::string wrong = "ghs_wrongSecret456";
  GitOptions refused = Options((tmp / "other").string(), remote);
  // A well-formed header with the wrong token, so the hub refuses the clone and an error message
  // is produced to examine.
  refused.Git.Config.push_back(gitexec::BasicAuthHeader(remote, wrong));
  refused.Git.Secrets.push_back(wrong);
  auto opened = Git::OpenGit(Background(), refused);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Message(), ::testing::StartsWith("git sink: clone the destination: "));
  EXPECT_THAT(opened.error().Message(), ::testing::Not(HasSubstr(wrong)));
  // The header carries the token in Base64, where a search for the plain token would not find it,
  // so the encoded form is checked separately.
  EXPECT_THAT(opened.error().Message(),
              ::testing::Not(HasSubstr(gitexec::BasicAuthHeader(remote, wrong).Value)));
}

}  // namespace
}  // namespace stw::sink
