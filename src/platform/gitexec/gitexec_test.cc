#include "platform/gitexec/gitexec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/gitexec/capture.h"
#include "platform/gitexec/redact.h"
#include "tests/support/bounded.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace stw::gitexec {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using stw::testing::TempDir;

Runner Shell() {
  Runner r;
  r.Path = "/bin/sh";
  return r;
}

std::string EnvOf(const Runner& r) {
  auto [result, err] = r.Run(Background(), "", {"-c", "env"});
  EXPECT_FALSE(err) << err.Message();
  return "\n" + result.Stdout;
}

bool HasLine(const std::string& env, const std::string& line) {
  return env.find("\n" + line + "\n") != std::string::npos;
}

TEST(GitexecEnvTest, InheritedRepositoryAndIdentitySettingsAreRemoved) {
  setenv("GIT_DIR", "/elsewhere", 1);
  setenv("GIT_CONFIG_PARAMETERS", "'user.name'='x'", 1);
  setenv("GIT_COMMITTER_NAME", "Someone", 1);
  setenv("GIT_CONFIG_COUNT", "1", 1);
  setenv("GIT_CONFIG_KEY_0", "user.name", 1);
  setenv("GIT_CONFIG_VALUE_0", "Leaked", 1);
  unsetenv("GIT_SSH");
  unsetenv("GIT_SSH_COMMAND");
  const std::string env = EnvOf(Shell());
  EXPECT_THAT(env, Not(HasSubstr("\nGIT_DIR=")));
  EXPECT_THAT(env, Not(HasSubstr("\nGIT_CONFIG_PARAMETERS=")));
  EXPECT_THAT(env, Not(HasSubstr("\nGIT_COMMITTER_NAME=")));
  EXPECT_THAT(env, Not(HasSubstr("\nGIT_CONFIG_COUNT=")));
  for (const char* fixed :
       {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never",
        "GCM_INTERACTIVE=never", "LC_ALL=C", "GIT_SSH_COMMAND=ssh -o BatchMode=yes"}) {
    EXPECT_TRUE(HasLine(env, fixed)) << fixed;
  }

  // Real git ignores the inherited pair without its count.
  TempDir home;
  setenv("HOME", home.str().c_str(), 1);
  setenv("XDG_CONFIG_HOME", home.str().c_str(), 1);
  Runner git;
  auto [result, err] = git.Run(Background(), home.str(), {"config", "--get", "user.name"});
  ASSERT_TRUE(err);
  EXPECT_EQ(As<Error>(err)->ExitCode, 1);
  EXPECT_EQ(result.Stdout, "");
}

TEST(GitexecEnvTest, ConfigTravelsInTheEnvironmentAndLaterEntriesWin) {
  unsetenv("GIT_SSH");
  unsetenv("GIT_SSH_COMMAND");
  Runner r = Shell();
  r.Config = {{"core.compression", "0"}, {"user.name", "Backup Bot"}};
  r.Env = {"LC_ALL=de_DE.UTF-8", "GIT_SSH=/usr/bin/ssh"};
  const std::string env = EnvOf(r);
  EXPECT_TRUE(HasLine(env, "GIT_CONFIG_COUNT=2"));
  EXPECT_TRUE(HasLine(env, "GIT_CONFIG_KEY_0=core.compression"));
  EXPECT_TRUE(HasLine(env, "GIT_CONFIG_VALUE_0=0"));
  EXPECT_TRUE(HasLine(env, "GIT_CONFIG_KEY_1=user.name"));
  EXPECT_TRUE(HasLine(env, "GIT_CONFIG_VALUE_1=Backup Bot"));
  EXPECT_TRUE(HasLine(env, "LC_ALL=de_DE.UTF-8"));
  EXPECT_FALSE(HasLine(env, "LC_ALL=C"));
  EXPECT_THAT(env, Not(HasSubstr("GIT_SSH_COMMAND=")));

  setenv("GIT_SSH_COMMAND", "ssh -i key", 1);
  EXPECT_TRUE(HasLine(EnvOf(Shell()), "GIT_SSH_COMMAND=ssh -i key"));
  unsetenv("GIT_SSH_COMMAND");

  Runner git;
  git.Config = {{"core.compression", "0"}};
  auto [result, err] = git.Run(Background(), "", {"config", "--get", "core.compression"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Stdout, "0\n");
  EXPECT_EQ(result.ExitCode, 0);
}

TEST(GitexecCaptureTest, BuffersKeepTheirEnds) {
  HeadBuffer head(5);
  head.Write("abc");
  head.Write("defg");
  head.Write("hi");
  EXPECT_EQ(head.Dropped(), 4u);
  EXPECT_EQ(head.Take(), "abcde");
  TailBuffer tail(4);
  for (const char* piece : {"ab", "cdef", "g", "hij", "k"}) tail.Write(piece);
  EXPECT_EQ(tail.Tail(), "hijk");
  tail.Write("0123456789");
  EXPECT_EQ(tail.Tail(), "6789");
}

TEST(GitexecRunTest, OverflowingStdoutFailsTheRun) {
  auto [result, err] = Shell().Run(Background(), "", {"-c", "head -c 17825792 /dev/zero"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrStdoutOverflow));
  EXPECT_EQ(
      err.Message(),
      "git -c head -c 17825792 /dev/zero: stdout exceeded the capture limit (16777216 bytes kept, 1048576 dropped)");
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Stdout.size(), 16777216u);
  EXPECT_EQ(As<Error>(err)->ExitCode, 0);
  EXPECT_FALSE(IsTransient(err));
}

TEST(GitexecRunTest, StderrKeepsItsLastBytes) {
  auto [result, err] = Shell().Run(
      Background(), "", {"-c", "head -c 204800 /dev/zero | tr '\\0' a >&2; echo -n END >&2"});
  EXPECT_FALSE(err);
  ASSERT_EQ(result.Stderr.size(), 65536u);
  EXPECT_TRUE(result.Stderr.ends_with("aaaEND"));
}

TEST(GitexecRunTest, FailureTextNamesArgumentsCauseAndLastLines) {
  Runner r = Shell();
  auto [result, err] = r.Run(Background(), "/tmp",
                             {"-c", "printf 'one\\n\\n  two  \\nthree\\nfour\\n' >&2; exit 7"});
  ASSERT_TRUE(err);
  const Error* e = As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ExitCode, 7);
  EXPECT_EQ(e->Dir, "/tmp");
  EXPECT_EQ(e->Timeout, 10min);
  EXPECT_FALSE(e->TimedOut);
  EXPECT_EQ(err.Message(),
            "git -c printf 'one\\n"
            "\\n"
            "  two  \\n"
            "three\\n"
            "four\\n"
            "' >&2; exit 7: exit status 7: two; three; four");

  auto [blank, blank_err] = r.Run(Background(), "", {"-c", "printf '  \\n\\n' >&2; exit 1"});
  EXPECT_EQ(blank_err.Message(), "git -c printf '  \\n\\n' >&2; exit 1: exit status 1");
}

// The child sleeps far longer than the hang bound: only a kill ends it.
TEST(GitexecRunTest, TimeOutKillsTheGroupAndIsNotTransient) {
  Runner r = Shell();
  r.Timeout = 300ms;
  auto [result, err] = stw::testing::Bounded("a git run past its time-out", [&] {
    return r.Run(Background(), "", {"-c", "trap '' TERM; echo 'connection reset' >&2; sleep 600"});
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_TRUE(As<Error>(err)->TimedOut);
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_EQ(
      err.Message(),
      "git -c trap '' TERM; echo 'connection reset' >&2; sleep 600: timed out after 300ms (process group killed): connection reset");
  EXPECT_FALSE(IsTransient(err));
}

TEST(GitexecRunTest, CallerCancellationIsTheCause) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto [result, err] = Shell().Run(ctx, "", {"-c", "sleep 30"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_FALSE(As<Error>(err)->TimedOut);
  EXPECT_EQ(err.Message(), "git -c sleep 30: context canceled");
}

TEST(GitexecRunTest, MissingExecutableIsAPermanentStartFailure) {
  Runner r;
  r.Path = "/nonexistent/git";
  auto [result, err] = r.Run(Background(), "", {"version"});
  ASSERT_TRUE(err);
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_EQ(err.Message(), "git version: start /nonexistent/git: no such file or directory");
  EXPECT_FALSE(IsTransient(err));
}

TEST(GitexecRedactTest, SecretsAndPatternsAreMasked) {
  Runner r;
  r.Secrets = {"s3cr3t", ""};
  r.Config = {{"http.https://github.com/.extraHeader", "Authorization: Basic QUJDREVGRw=="},
              {"core.compression", "0"}};
  r.Env = {"GIT_CONFIG_VALUE_5=Authorization: bearer tok-123"};
  const Redactor redactor(r);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"pass s3cr3t here", "pass [REDACTED] here"},
      {"level 0 stays 0", "level 0 stays 0"},
      {"header Authorization: Basic QUJDREVGRw== sent", "header [REDACTED] sent"},
      {"bare QUJDREVGRw== credential", "bare [REDACTED] credential"},
      {"tok-123 and Authorization: bearer tok-123", "[REDACTED] and [REDACTED]"},
      {"fatal: https://user:pa55@github.com/o/r.git",
       "fatal: https://[REDACTED]@github.com/o/r.git"},
      {"HTTP://token@host/x", "HTTP://[REDACTED]@host/x"},
      {"ssh://git:hunter2@host/r.git", "ssh://git:[REDACTED]@host/r.git"},
      {"key ghp_abcdefghijklmnopqrstuvwxyz0123 end", "key [REDACTED] end"},
      {"github_pat_11ABCDEFG_0123456789abcdefghij!", "[REDACTED]!"},
      {"ghp_short stays", "ghp_short stays"},
      {"xghp_abcdefghijklmnopqrstuvwxyz0123 stays", "xghp_abcdefghijklmnopqrstuvwxyz0123 stays"},
      {"authorization:token zzz", "authorization:token [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.Redact(c.in), c.want) << c.in;
  EXPECT_FALSE(CarriesCredential({"core.compression", "0"}));
  EXPECT_TRUE(CarriesCredential({"http.https://x/.extraheader", "anything"}));
}

TEST(GitexecRedactTest, SecretsNeverReachStderrArgumentsOrErrors) {
  Runner r = Shell();
  r.Secrets = {"tok-SECRET"};
  auto [result, err] =
      r.Run(Background(), "", {"-c", "echo \"denied tok-SECRET\" >&2; exit 128", "tok-SECRET"});
  ASSERT_TRUE(err);
  EXPECT_EQ(result.Stderr, "denied [REDACTED]\n");
  EXPECT_THAT(err.Message(), Not(HasSubstr("tok-SECRET")));
  EXPECT_EQ(As<Error>(err)->Args.back(), "[REDACTED]");
}

// git sends an extra header on to wherever the first answer redirects; a
// run carrying a token must stop at the redirect and say why it failed.
TEST(GitexecRedirectTest, ATokenNeverFollowsARedirect) {
  stw::testing::ScriptedServer server;
  const std::string address = server.URL() + "/o/r.git";
  server.Script("/o/r.git/info/refs",
                {{302, "", {{"Location", server.URL() + "/elsewhere/info/refs"}}}});
  TempDir dir;
  Runner r;
  r.Config = {BasicAuthHeader(address + "/", "tok-REDIRECTED")};
  auto [result, err] = r.Run(Background(), dir.str(), {"clone", "--bare", address, "r.git"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("the server redirected elsewhere")) << err.Message();
  EXPECT_THAT(err.Message(), Not(HasSubstr("tok-REDIRECTED")));
  for (const auto& seen : server.Requests()) {
    EXPECT_TRUE(seen.path.starts_with("/o/r.git/")) << "followed to " << seen.path;
  }

  // Without a credential a redirect is git's own business.
  EXPECT_THAT(EnvOf(Shell()), Not(HasSubstr("followRedirects")));
  r.Path = "/bin/sh";
  EXPECT_TRUE(HasLine(EnvOf(r), "GIT_CONFIG_VALUE_1=false"));
  EXPECT_TRUE(HasLine(EnvOf(r), "GIT_CONFIG_KEY_1=http.followRedirects"));
}

TEST(GitexecClassifyTest, TransientStderr) {
  struct Case {
    const char* text;
    bool transient;
  };
  const Case cases[] = {
      {"error: RPC failed; curl 56 recv failure", true},
      {"fatal: unable to access: The requested URL returned error: 503", true},
      {"fatal: unable to access: The requested URL returned error: 403", false},
      {"error: RPC failed; HTTP 404 curl 22", false},
      {"error: RPC failed; HTTP/2 502 curl 22", true},
      {"remote: Repository not found.\nconnection reset by peer", false},
      {"fatal: Could not resolve host: github.com", true},
      {"fatal: the remote end hung up unexpectedly", true},
      {"ssh: connect to host: Connection timed out", true},
      {"fatal: Authentication failed for 'https://github.com/o/r/'", false},
      {"fatal: repository 'x' does not exist", false},
      {"status 5000 unrelated", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TransientStderr(c.text), c.transient) << c.text;
  EXPECT_FALSE(IsTransient(Errorf("plain error mentioning connection reset")));
}

TEST(GitexecClassifyTest, RemoteNotFoundReadsOnlyTheNotFoundAnswers) {
  const auto failed = [](std::string stderr_text, int exit_code = 128) {
    auto payload = std::make_shared<Error>();
    payload->ExitCode = exit_code;
    payload->Stderr = std::move(stderr_text);
    return stw::Error::WithPayload(std::move(payload), "exit status");
  };
  struct Case {
    const char* text;
    bool not_found;
  };
  const Case cases[] = {
      {"remote: Repository not found.\nfatal: repository 'https://h/o/r.wiki.git/' not found\n",
       true},
      {"ERROR: Repository not found.\nfatal: Could not read from remote repository.", true},
      {"fatal: Authentication failed for 'https://h/o/r.git/'", false},
      {"fatal: unable to access 'https://h/o/r.git/': The requested URL returned error: 500",
       false},
      {"fatal: '/tmp/x' does not appear to be a git repository", false},
      {"fatal: repository 'https://h/o/r.git/' not found, or so it says", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteNotFound(failed(c.text)), c.not_found) << c.text;
  EXPECT_FALSE(RemoteNotFound(failed("fatal: repository 'x' not found", -1)));
  EXPECT_FALSE(RemoteNotFound(Errorf("fatal: repository 'x' not found")));
}

TEST(GitexecClassifyTest, LastLinesAndHeader) {
  EXPECT_EQ(LastLines(" a \n\nb\n c\nd \n", 3), "b; c; d");
  EXPECT_EQ(LastLines("\n \n", 3), "");
  EXPECT_EQ(
      LastLines("me@host: Permission denied (publickey).\r\nfatal: Could not read from remote "
                "repository.\n\nPlease make sure you have the correct access rights\nand the "
                "repository exists.\n",
                3),
      "me@host: Permission denied (publickey).; fatal: Could not read from remote "
      "repository.");
  const ConfigParameter header = BasicAuthHeader("https://github.com/", "abc");
  EXPECT_EQ(header.Key, "http.https://github.com/.extraHeader");
  EXPECT_EQ(header.Value, "Authorization: Basic eC1hY2Nlc3MtdG9rZW46YWJj");
}

TEST(GitexecRetryTest, BackoffStaysWithinItsBounds) {
  const RetryPolicy defaults;
  struct Case {
    int attempt;
    std::chrono::nanoseconds lo, hi;
  };
  const Case cases[] = {{1, 1s, 2s}, {2, 2s, 4s}, {3, 4s, 8s}, {5, 15s, 30s}, {40, 15s, 30s}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      const auto d = Backoff(defaults, c.attempt);
      EXPECT_GE(d, c.lo);
      EXPECT_LE(d, c.hi);
    }
  }
  EXPECT_LE(Backoff({1, 1ns, 1ns}, 1), 1ns);
}

// A fake git that fails with the given text until the attempt count reaches
// succeed_on.
struct Flaky {
  TempDir dir;
  Runner runner;
  Flaky(const std::string& stderr_text, int succeed_on) {
    runner.Path = dir.Script(
        "git", "n=$(cat " + dir.str() + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " +
                   dir.str() + "/count\nif [ $n -ge " + std::to_string(succeed_on) +
                   " ]; then echo ok; exit 0; fi\necho '" + stderr_text + "' >&2; exit 128");
  }
  int Count() const {
    std::ifstream in(dir.str() + "/count");
    int n = 0;
    in >> n;
    return n;
  }
};

TEST(GitexecRetryTest, TransientFailuresAreRetriedUntilSuccess) {
  Flaky flaky("fatal: unable to access: The requested URL returned error: 502", 3);
  const RetryPolicy policy{4, 1ms, 4ms};
  auto [result, err] = flaky.runner.RunWithRetry(Background(), policy, "", {"fetch"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Stdout, "ok\n");
  EXPECT_EQ(flaky.Count(), 3);
}

TEST(GitexecRetryTest, GivingUpAndPermanentFailures) {
  Flaky transient("fatal: early EOF", 100);
  auto [r1, once] = transient.runner.RunWithRetry(Background(), {1, 1ms, 1ms}, "", {"fetch"});
  EXPECT_EQ(once.Message(),
            "gave up after 1 attempts: git fetch: exit status 128: fatal: early EOF");
  EXPECT_EQ(transient.Count(), 1);
  auto [r2, four] = transient.runner.RunWithRetry(Background(), {0, 1ms, 2ms}, "", {"fetch"});
  EXPECT_TRUE(four.Message().starts_with("gave up after 4 attempts: git fetch"));
  EXPECT_EQ(transient.Count(), 5);
  EXPECT_NE(As<Error>(four), nullptr);

  Flaky permanent("remote: Repository not found.", 100);
  auto [r3, denied] = permanent.runner.RunWithRetry(Background(), {4, 1ms, 1ms}, "", {"fetch"});
  EXPECT_EQ(denied.Message(), "git fetch: exit status 128: remote: Repository not found.");
  EXPECT_EQ(permanent.Count(), 1);
}

TEST(GitexecRetryTest, CancellingDuringBackoffStopsAtOnce) {
  Flaky flaky("fatal: early EOF", 100);
  const auto clock = std::make_shared<stw::testing::FakeClock>();
  auto [ctx, cancel] = WithCancel(Background());
  auto retried = std::async(std::launch::async, [&, ctx = ctx] {
    return flaky.runner.RunWithRetry(ctx, {4, 1h, 1h, clock}, "", {"fetch"});
  });
  // The back-off after the first attempt, which the clock never ends.
  stw::testing::Reached(clock->AwaitWaits(1), "the back-off");
  cancel();
  auto [result, err] = stw::testing::Await(retried, "a retry cancelled in its back-off");
  EXPECT_EQ(
      err.Message(),
      "retry stopped: context canceled; last error: git fetch: exit status 128: fatal: early EOF");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_NE(As<Error>(err), nullptr);
  EXPECT_EQ(flaky.Count(), 1);
  EXPECT_EQ(clock->Elapsed(), 0ns);
}

}  // namespace
}  // namespace stw::gitexec
