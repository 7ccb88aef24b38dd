/*
 * Checks path cleaning, descriptors, lock files, held directories and private files against the
 * real file system. Contention for a lock comes either from LockHolder, a forked child that keeps
 * a process lock, or from a second Acquire on another thread whose pauses run on a fake clock. The
 * tests agree on order through pipes, recorded pauses and waitpid rather than through guessed
 * delays. One test changes the process's file-size limit and a signal's handling, and puts both
 * back before it goes on.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/files/own_dir.h"
#include "platform/files/private_file.h"
#include "tests/support/bounded.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace stw::files {
namespace {

using ::testing::HasSubstr;

using stw::testing::ReadFile;
using stw::testing::TempDir;

// Cleaning goes by the text alone, so none of these paths has to exist. In "/a/b/../../.." the
// first two ".." cancel b and a, and the third has nothing left to remove, which leaves "/".
TEST(AbsTest, CleansWhatItMakesAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"./w/../w2/", cwd + "/w2"},
      {"_Work", cwd + "/_Work"},
      {"/srv//backups/./work/", "/srv/backups/work"},
      {"/a/b/../../..", "/"},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) {
    auto got = Abs(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

// A child process that holds the lock until told to let go.
class LockHolder {
 public:
  // Returns only after the child has reported its try for the lock, so a test can count on the
  // lock being held from here on.
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls between fork and _exit.
      close(ready[0]);
      // If the child kept its own copy of this write end, its read below would never see the end
      // of the pipe and Release would wait for ever.
      close(release[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      // Zeroed fields mean offset 0 from the start of the file; with a length of 1 this is the
      // same byte that FileLock locks.
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_len = 1;
      // F_SETLK does not wait: a lock held elsewhere, or a failed open, sends '0' and fails the
      // parent's check.
      const char ok = fcntl(fd, F_SETLK, &lk) == 0 ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    // With the parent's copy closed, a child that dies before reporting ends the read below
    // instead of leaving it blocked.
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    close(ready[0]);
    release_ = release[1];
  }
  ~LockHolder() { Release(); }
  // Closing the pipe ends the child's read, and the child's exit drops its lock. Waiting for that
  // exit means the lock is free on return. The -1 turns a second call, such as the destructor's,
  // into a no-op.
  void Release() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int release_ = -1;
};

TEST(FdTest, WritesAndReadsWholeFilesAndClosesOnce) {
  TempDir dir;
  const std::string path = (dir / "data").string();
  const std::string content(200000, 'x');
  {
    auto out = Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    ASSERT_TRUE(WriteAll(out->get(), content, "data").has_value());
    UniqueFd moved = std::move(*out);
    // The moved-from handle holds -1, so its destructor cannot close the descriptor a second time.
    EXPECT_FALSE(*out);
    EXPECT_TRUE(moved.Close("data").has_value());
    EXPECT_FALSE(moved);
    EXPECT_TRUE(moved.Close("data").has_value());  // nothing left to close
  }
  auto in = Open(path, O_RDONLY);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(ReadAll(in->get(), "data").value(), content);
  EXPECT_EQ(Open((dir / "absent").string(), O_RDONLY).error().Message(),
            "open " + (dir / "absent").string() + ": no such file or directory");
  EXPECT_EQ(ReadSome(-1, nullptr, 0, "nothing").error().Message(),
            "read nothing: bad file descriptor");
}

// The holder has to be another process, because locks taken with F_SETLK never conflict within one
// process.
TEST(FileLockTest, ASecondProcessIsToldWhoHoldsTheLock) {
  TempDir dir;
  const std::string path = (dir / "run.lock").string();
  LockHolder holder(path);

  auto attempt = FileLock::TryAcquire(path);
  ASSERT_TRUE(attempt.has_value()) << attempt.error().Message();
  EXPECT_FALSE(attempt->lock.has_value());
  EXPECT_EQ(attempt->holder_pid, holder.pid());

  holder.Release();
  attempt = FileLock::TryAcquire(path);
  ASSERT_TRUE(attempt.has_value());
  EXPECT_TRUE(attempt->lock.has_value());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLockTest, AcquireWaitsForTheHolder) {
  TempDir dir;
  const std::string path = (dir / "credentials.json.lock").string();
  auto held = FileLock::Acquire(Background(), path);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  // The lock file stays; the lock goes with the object.
  { FileLock moved = std::move(*held); }
  EXPECT_TRUE(std::filesystem::exists(path));
  LockHolder other(path);  // would fail to lock if ours were still held
}

TEST(FileLockTest, TwoHoldersInOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = (dir / "credentials.json.lock").string();
  auto first = FileLock::Acquire(Background(), path);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const auto clock = std::make_shared<stw::testing::FakeClock>();
  // A thread of its own is needed, since Acquire blocks in its pause until this thread advances
  // the clock.
  auto second =
      std::async(std::launch::async, [&] { return FileLock::Acquire(Background(), path, clock); });
  // Each pause follows a try that found the lock held.
  stw::testing::Reached(clock->AwaitWaits(1), "a pause after a try");
  // Ends the first pause while the lock is still held, so the second try fails too and a second
  // pause begins.
  clock->Advance(clock->Waits().back());
  stw::testing::Reached(clock->AwaitWaits(2), "a pause after another try");
  { FileLock released = std::move(*first); }
  clock->Advance(clock->Waits().back());
  auto held = stw::testing::Await(second, "a wait for a released lock");
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  // Three tries, two pauses: the third try came after the release and succeeded without pausing
  // again.
  EXPECT_EQ(clock->Waits().size(), 2u);
}

// The child keeps the lock throughout, so only the 100 ms deadline can end the polling.
TEST(FileLockTest, AWaitForTheLockEndsWithItsContext) {
  TempDir dir;
  const std::string path = (dir / "credentials.json.lock").string();
  LockHolder holder(path);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto waited = FileLock::Acquire(ctx, path);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded)) << waited.error().Message();
}

TEST(FileLockTest, AnUnopenableLockFileIsAnError) {
  auto attempt = FileLock::TryAcquire("/nonexistent-dir/x.lock");
  ASSERT_FALSE(attempt.has_value());
  EXPECT_THAT(attempt.error().Message(), HasSubstr("open /nonexistent-dir/x.lock"));

  // A lock file planted as a symbolic link is not followed.
  TempDir dir;
  // The link's target does not exist, so an open with O_CREAT that followed the link would create
  // it; the last check shows that none did.
  const std::string planted = (dir / "planted.lock").string();
  std::filesystem::create_symlink(dir / "victim", planted);
  EXPECT_FALSE(FileLock::Acquire(Background(), planted).has_value());
  EXPECT_FALSE(FileLock::TryAcquire(planted).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
}

// Another local user who can write beside the directory must not be able to
// point what is written through it anywhere else.
TEST(OwnDirTest, RefusesWhatAnotherUserCouldHavePlanted) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "victim");
  fs::create_symlink(dir / "victim", dir / "link");
  dir.Write("file", "x");
  struct Case {
    std::string name, message;
  };
  for (const Case& c :
       {Case{"link", dir.str() + "/link is a symbolic link"},
        Case{"file", dir.str() + "/file is not a directory"},
        Case{"..", "not a single directory name"}, Case{"a/b", "not a single directory name"}}) {
    auto opened = OwnDir::Open(dir.str(), c.name);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_THAT(opened.error().Message(), HasSubstr(c.message)) << opened.error().Message();
  }

  // Created when absent; a rename and a link planted under its name later
  // do not move what is written through it.
  auto made = OwnDir::Open(dir.str(), "made");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  // The held descriptor stays with the directory itself, so the write lands under its new name,
  // "moved", and not in the directory the new link points to.
  fs::rename(dir / "made", dir / "moved");
  fs::create_symlink(dir / "victim", dir / "made");
  std::ofstream(made->Path("written")) << "here";
  EXPECT_TRUE(fs::exists(dir / "moved/written"));
  EXPECT_FALSE(fs::exists(dir / "victim/written"));

  // Only the checks below are skipped without root; those above have already run.
  if (geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  fs::create_directories(dir / "theirs");
  ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
  auto theirs = OwnDir::Open(dir.str(), "theirs");
  ASSERT_FALSE(theirs.has_value());
  EXPECT_THAT(theirs.error().Message(), HasSubstr("belongs to another user (uid 65534)"));
}

TEST(PrivateFileTest, AFailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
  TempDir dir;
  const std::string path = (dir / "conf/credentials.json").string();
  ASSERT_TRUE(WritePrivateFile(path, "old").has_value());
  {
    // A file-size limit makes the write itself fail, whoever runs the test.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit drops, so it can be raised again without privileges. The 11 bytes of
    // "new content" do not fit in 2, and with SIGXFSZ ignored the write returns an error instead
    // of ending the process.
    small.rlim_cur = 2;
    setrlimit(RLIMIT_FSIZE, &small);
    const Status written = WritePrivateFile(path, "new content");
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(written.has_value());
  }
  if (geteuid() != 0) {  // the owner's permissions do not bind root
    // Without write permission on the directory, no temporary file can be created in it.
    chmod((dir / "conf").c_str(), 0500);
    EXPECT_FALSE(WritePrivateFile(path, "new content").has_value());
    chmod((dir / "conf").c_str(), 0700);
  }
  EXPECT_EQ(ReadFile(path), "old");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "conf"))
    ++entries;
  // The one entry is credentials.json; a temporary file left by a failed write would make it two.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace stw::files
