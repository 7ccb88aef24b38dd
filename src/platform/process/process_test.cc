#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/errors/os_error.h"
#include "tests/support/bounded.h"

namespace stw::process {
namespace {

using namespace std::chrono_literals;

struct Captured {
  Outcome outcome;
  std::string out, err;
};

Captured Shell(const Context& ctx, const std::string& script, std::chrono::milliseconds drain = 5s,
               const std::string& dir = "") {
  Captured c;
  Options o;
  o.path = "sh";
  o.args = {"-c", script};
  o.env = InheritedEnvironment();
  o.env.push_back("STW_PROCESS_TEST=marker");
  o.dir = dir;
  o.drain = drain;
  o.on_stdout = [&](std::string_view s) { c.out += s; };
  o.on_stderr = [&](std::string_view s) { c.err += s; };
  c.outcome = process::Run(ctx, o);
  return c;
}

TEST(ProcessTest, CapturesBothStreamsTheExitCodeAndTheEnvironment) {
  const Captured c =
      Shell(Background(), "echo out $STW_PROCESS_TEST; pwd; echo err >&2; exit 3", 5s, "/tmp");
  EXPECT_FALSE(c.outcome.start_error);
  EXPECT_EQ(c.outcome.exit_code, 3);
  EXPECT_EQ(c.out, "out marker\n/tmp\n");
  EXPECT_EQ(c.err, "err\n");
  EXPECT_EQ(Describe(c.outcome), "exit status 3");
}

TEST(ProcessTest, WithheldNamesNeverReachAChild) {
  setenv("STW_T_SECRET", "hunter2", 1);
  setenv("STW_T_PLAIN", "visible", 1);
  WithholdFromChildren({"STW_T_SECRET"});
  const Captured c = Shell(Background(), "echo \"[$STW_T_SECRET][$STW_T_PLAIN]\"");
  WithholdFromChildren({});
  unsetenv("STW_T_SECRET");
  unsetenv("STW_T_PLAIN");
  EXPECT_EQ(c.out, "[][visible]\n");
}

TEST(ProcessTest, StartFailuresAreReported) {
  Options o;
  o.path = "/nonexistent/stw-no-such-program";
  o.env = InheritedEnvironment();
  Outcome missing = process::Run(Background(), o);
  EXPECT_TRUE(Is(missing.start_error, ErrNotExist));
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(Describe(missing), "start /nonexistent/stw-no-such-program: no such file or directory");

  o.path = "sh";
  o.dir = "/nonexistent-dir-for-stw";
  EXPECT_TRUE(process::Run(Background(), o).start_error);
}

// The children sleep far longer than the hang bound: only a kill ends them.
TEST(ProcessTest, EndedContextKillsTheWholeGroup) {
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  const Captured c = stw::testing::Bounded("a child whose context ended", [&] {
    return Shell(ctx, "trap '' TERM; sleep 600 & sleep 600; echo never", 200ms);
  });
  EXPECT_TRUE(c.outcome.killed);
  EXPECT_EQ(c.outcome.term_signal, SIGKILL);
  EXPECT_EQ(c.outcome.exit_code, -1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(Describe(c.outcome), "signal: killed");
}

TEST(ProcessTest, GrandchildHoldingTheStreamsCannotHoldTheRun) {
  // setsid puts the grandchild out of the group, as a daemonising helper
  // would; it outlives the hang bound unless killed.
  const Captured c = stw::testing::Bounded("a child whose grandchild holds its streams", [] {
    return Shell(Background(), "setsid sleep 600 & echo $!", 300ms);
  });
  const int grandchild = std::atoi(c.out.c_str());
  ASSERT_GT(grandchild, 0) << c.out;
  kill(grandchild, SIGKILL);
  EXPECT_EQ(c.outcome.exit_code, 0);
}

TEST(ProcessTest, LastEntryOfANameWins) {
  EXPECT_EQ(LastEntryWins({"A=1", "B=2", "A=3", "C", "C=4", "B="}),
            (std::vector<std::string>{"A=3", "C=4", "B="}));
}

TEST(ProcessTest, BlockedSignalsOfTheCallerDoNotReachTheChild) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const Captured c = Shell(Background(), "kill -TERM $$; sleep 5; echo survived");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(c.outcome.term_signal, SIGTERM);
  EXPECT_EQ(c.out, "");
}

TEST(ProcessTest, LargeOutputIsStreamedWithoutBlockingTheChild) {
  size_t total = 0;
  Options o;
  o.path = "sh";
  o.args = {"-c", "head -c 20000000 /dev/zero; head -c 300000 /dev/zero >&2"};
  o.env = InheritedEnvironment();
  size_t err_total = 0;
  o.on_stdout = [&](std::string_view s) { total += s.size(); };
  o.on_stderr = [&](std::string_view s) { err_total += s.size(); };
  const Outcome outcome = process::Run(Background(), o);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(total, 20000000u);
  EXPECT_EQ(err_total, 300000u);
}

}  // namespace
}  // namespace stw::process
