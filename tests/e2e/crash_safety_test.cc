// What interrupted and overlapping runs leave behind: kills and failed
// system calls injected at exact points of a run (strace), then the next
// run and verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "platform/text/strings.h"
#include "tests/e2e/local_backup.h"
#include "tests/e2e/strace.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using stw::testing::ReadFile;

// What the interrupted run stores: a new whole archive that pushes the
// first into the previous generation (without kept mirrors), an increment
// of the chain the first run started, or a new full bundle (a forced run)
// that replaces a chain of one increment, which becomes the previous
// generation.
enum class Step { kWhole, kIncrement, kNewChain };

std::string StepName(const ::testing::TestParamInfo<Step>& info) {
  switch (info.param) {
    case Step::kWhole:
      return "Whole";
    case Step::kIncrement:
      return "Increment";
    case Step::kNewChain:
      return "NewChain";
  }
  return "";
}

class CrashSafetyTest : public LocalBackupTest, public ::testing::WithParamInterface<Step> {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    step_ = ::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr
                ? GetParam()
                : Step::kWhole;
    if (step_ == Step::kWhole) settings_ = {"BACKUP_CACHE=false"};
    const Outcome first = Worker({"run"});
    ASSERT_EQ(first.status, 0) << first.err;
    for (const char* key : {"octo__alpha.bundle", "octo__beta.bundle"}) {
      first_generation_[key] = ReadFile(dir_ / "archives" / key);
    }
    PushChange("alpha", "two", "2026-03-02T00:00:00Z");
    PushChange("beta", "two", "2026-03-02T00:00:00Z");
    if (step_ == Step::kNewChain) {
      const Outcome increment = Worker({"run"});
      ASSERT_EQ(increment.status, 0) << increment.err;
      PushChange("alpha", "three", "2026-03-03T00:00:00Z");
      PushChange("beta", "three", "2026-03-03T00:00:00Z");
      run_ = {"run", "--force"};
    }
    Snapshot();
  }

  // Every sidecar describes its file, the step's archives are there beside
  // the generation before, verify agrees, and a restore gives the source's
  // refs.
  void ExpectIntact() {
    for (const auto& entry : fs::directory_iterator(dir_ / "archives")) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".sha256")) continue;
      const std::string file = name.substr(0, name.size() - 7);
      EXPECT_EQ(ReadFile(entry.path()),
                crypto::Sha256Hex(ReadFile(dir_ / "archives" / file)) + "  " + file + "\n")
          << name;
    }
    for (const auto& [key, content] : first_generation_) {
      const fs::path archive = dir_ / "archives" / key;
      const fs::path increment = dir_ / "archives" / (key + ".inc-0001");
      switch (step_) {
        case Step::kWhole:
          // The new archive, and the one before as the previous generation.
          EXPECT_EQ(ReadFile(dir_ / "archives" / (key + ".prev")), content) << key;
          EXPECT_NE(ReadFile(archive), content) << key;
          EXPECT_TRUE(fs::exists(dir_ / "archives" / (key + ".prev.sha256"))) << key;
          break;
        case Step::kIncrement:
          EXPECT_EQ(ReadFile(archive), content) << key;
          EXPECT_TRUE(fs::exists(increment)) << key;
          break;
        case Step::kNewChain:
          // Whether the next run extends the chain or starts another
          // depends on where the kill came; what it leaves is checked below.
          break;
      }
      EXPECT_TRUE(fs::exists(dir_ / "archives" / (key + ".sha256"))) << key;
    }
    const Outcome verified = Worker({"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string(), "--force"});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
    for (const char* name : {"alpha", "beta"}) {
      EXPECT_EQ(stw::testing::MustGit(
                    (dir_ / "restored" / "octo" / (std::string(name) + ".git")).string(),
                    {"rev-parse", "main"}),
                stw::testing::MustGit(hub_.RepoDir("octo", name), {"rev-parse", "main"}))
          << name;
    }
  }

  Step step_ = Step::kWhole;
  std::vector<std::string> run_ = {"run"};
  std::map<std::string, std::string> first_generation_;
};

TEST_P(CrashSafetyTest, AKillOrAFailureAtAnyStepOfAPutLosesNothing) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace processes on this machine";
  for (const std::string call : {"renameat", "linkat"}) {
    for (const std::string fault : {"signal=KILL", "error=ENOSPC"}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(call + " " + fault + " at call " + std::to_string(n));
        Restore();
        const Outcome injected = WorkerUnder(Inject(call, fault, n, dir_ / "trace"), run_);
        const bool hit = Injected(dir_ / "trace");
        if (n == 1) {
          ASSERT_TRUE(hit) << "the fault never reached the worker";
        }
        if (hit) {
          EXPECT_NE(injected.status, 0) << injected.err;
        }
        const Outcome next = Worker({"run"});
        ASSERT_EQ(next.status, 0) << injected.err << next.err;
        ExpectIntact();
        if (HasFailure() || !hit) break;  // past the last such call
        ASSERT_LT(n, 40) << "the fault never stopped showing";
      }
    }
  }
}

TEST_P(CrashSafetyTest, AKillWhileTheStateCommitsLeavesItReadable) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace processes on this machine";
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at state sync " + std::to_string(n));
    Restore();
    // SQLite syncs with fdatasync; nothing else in a run does.
    const Outcome killed = WorkerUnder(Inject("fdatasync", "signal=KILL", n, dir_ / "trace"), run_);
    const bool hit = Injected(dir_ / "trace");
    if (n == 1) {
      ASSERT_TRUE(hit) << "the kill never reached the worker";
    }
    if (hit) {
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    }
    const Outcome dry = Worker({"run", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const Outcome early = Worker({"verify", "--hash-only"});
    EXPECT_THAT(early.err, Not(HasSubstr("readonly"))) << early.err;
    EXPECT_THAT(early.out, Not(HasSubstr("unreadable"))) << early.out;
    ASSERT_EQ(Worker({"run"}).status, 0);
    ExpectIntact();
    if (HasFailure() || !hit) break;
    ASSERT_LT(n, 60) << "the kill never stopped showing";
  }
}

// The program called name on PATH.
fs::path OnPath(const std::string& name) {
  for (const auto& dir : text::Split(std::getenv("PATH"), ':')) {
    if (!dir.empty() && fs::exists(fs::path(dir) / name)) return fs::path(dir) / name;
  }
  return name;
}

// A full work directory is this machine's fault, never the backup's:
// verify calls the archives it could not check "unchecked" with the cause,
// prints no command that makes them again, and the next verify with room
// finds them intact. The disk fills under the worker itself, and under the
// git it checks bundles with.
TEST_F(LocalBackupTest, AFullWorkDirectoryLeavesArchivesUncheckedNotCorrupt) {
  if (!CanTrace()) GTEST_SKIP() << "strace cannot trace processes on this machine";
  ASSERT_EQ(Worker({"run"}).status, 0);
  const std::vector<std::string> full = {"strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "trace=mkdir,mkdirat",
                                         "-e",
                                         "inject=mkdir,mkdirat:error=ENOSPC"};
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : full) script += " " + word;
  script += " " + OnPath("git").string() + " \"$@\"\n";
  dir_.Write("bin/git", script);
  fs::permissions(bin / "git", fs::perms::owner_all);

  struct Case {
    std::string what;
    std::function<Outcome()> verify;
  };
  const std::vector<Case> cases = {
      {"the worker's own files",
       [&] {
         // LeakSanitizer, in a sanitized build, cannot run under a tracer.
         std::vector<std::string> traced = {"env", "ASAN_OPTIONS=detect_leaks=0"};
         traced.insert(traced.end(), full.begin(), full.end());
         return WorkerUnder(traced, {"verify"});
       }},
      {"git's files",
       [&] {
         return Worker({"verify"},
                       {"PATH=" + bin.string() + ":" + std::string(std::getenv("PATH"))});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome verified = c.verify();
    EXPECT_EQ(verified.status, 1) << verified.out << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("unchecked"));
    EXPECT_THAT(text::ToLower(verified.out), HasSubstr("no space left on device"));
    EXPECT_THAT(verified.out, HasSubstr("could not be checked on this machine"));
    EXPECT_THAT(verified.out, Not(HasSubstr("corrupt ")));
    EXPECT_THAT(verified.out, Not(HasSubstr("--force")));
  }
  const Outcome intact = Worker({"verify"});
  EXPECT_EQ(intact.status, 0) << intact.out;
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashSafetyTest,
                         ::testing::Values(Step::kWhole, Step::kIncrement, Step::kNewChain),
                         StepName);

TEST_F(CrashSafetyTest, ASecondRunExitsWhileTheFirstHoldsTheStateFile) {
  hub_.AddFault("/octo/alpha.git/", fakehub::Fault{503, {}, "", std::chrono::seconds(3), -1, 1});
  std::atomic<int> first_pid{0};
  std::atomic<bool> listed{false};
  Outcome second;
  std::jthread overlapping([&] {
    // The first run locks before it lists.
    while (!listed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    second = Worker({"run"});
  });
  const Outcome first = Worker(
      {"run"}, {}, [&](int pid) { first_pid = pid; },
      [&](const std::string& err) {
        if (err.find(R"("msg":"Repositories listed")") != std::string::npos) listed = true;
      });
  listed = true;  // a first run that never listed still lets the second go
  overlapping.join();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(
      second.err,
      HasSubstr(R"("msg":"Another run is using the state file; this run exits",)"
                R"("service":"stowline-worker","state_file":")" +
                (dir_ / "app.db").string() + R"(","pid":)" + std::to_string(first_pid.load())))
      << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("Backup finished"))) << second.err;
  EXPECT_THAT(first.err, HasSubstr(R"("backed_up":2)")) << first.err;
  ExpectIntact();
}

TEST_F(CrashSafetyTest, VerifyReportsLostSidecarsAndTheNextRunRestoresThem) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  fs::remove(dir_ / "archives" / "octo__alpha.bundle.sha256");
  dir_.Write("archives/octo__beta.bundle.sha256", std::string(64, 'a') + "  octo__beta.bundle\n");
  const Outcome found = Worker({"verify"});
  EXPECT_EQ(found.status, 1) << found.out;
  EXPECT_THAT(found.out,
              HasSubstr("checksum     octo/alpha  octo__alpha.bundle       the sink keeps no "
                        "SHA-256 for it"))
      << found.out;
  EXPECT_THAT(found.out,
              HasSubstr("checksum     octo/beta   octo__beta.bundle        the sink keeps "
                        "SHA-256 aaaaaaaaaaaa... for it"))
      << found.out;
  EXPECT_THAT(found.out, HasSubstr("run --only octo/alpha --only octo/beta --force"));

  ASSERT_EQ(Worker({"run"}).status, 0);
  ExpectIntact();
}

TEST_F(CrashSafetyTest, EveryCommandMakesTheWorkDirectoryPrivate) {
  for (const char* command : {"run", "verify"}) {
    SCOPED_TRACE(command);
    fs::remove_all(dir_ / "work-tmp");
    const Outcome outcome =
        Worker({command}, {"BACKUP_WORK_DIR=" + (dir_ / "work-tmp" / "nested").string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const auto& made : {dir_ / "work-tmp", dir_ / "work-tmp" / "nested"}) {
      struct stat st {};
      ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
  }
}

}  // namespace
}  // namespace stw::e2e
