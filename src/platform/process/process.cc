#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <ranges>
#include <set>

#include "platform/errors/os_error.h"
#include "platform/files/fd.h"

extern char** environ;

namespace stw::process {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.

using files::UniqueFd;

struct Pipe {
  UniqueFd read, write;
};

Status MakePipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(OSErrorf("pipe", "", errno));
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return Ok();
}

class SpawnConfig {
 public:
  SpawnConfig() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnConfig() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnConfig(const SpawnConfig&) = delete;
  SpawnConfig& operator=(const SpawnConfig&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Outcome Run(const Context& ctx, const Options& options) {
  Outcome outcome;
  Pipe out, err;
  if (auto made = MakePipe(out); !made) {
    outcome.start_error = made.error();
    return outcome;
  }
  if (auto made = MakePipe(err); !made) {
    outcome.start_error = made.error();
    return outcome;
  }

  std::vector<std::string> argv_text{options.path};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.env;
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnConfig config;
  const std::string& input =
      options.stdin_path.empty() ? std::string("/dev/null") : options.stdin_path;
  posix_spawn_file_actions_addopen(&config.actions_, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&config.actions_, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&config.actions_, err.write.get(), 2);
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&config.actions_, options.dir.c_str());
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&config.attr_, &none);
  posix_spawnattr_setsigdefault(&config.attr_, &defaults);
  posix_spawnattr_setpgroup(&config.attr_, 0);
  posix_spawnattr_setflags(&config.attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool search = options.path.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, options.path.c_str(), &config.actions_, &config.attr_,
                                       argv.data(), envp.data())
                        : posix_spawn(&pid, options.path.c_str(), &config.actions_, &config.attr_,
                                      argv.data(), envp.data());
  out.write.Reset();
  err.write.Reset();
  if (rc != 0) {
    outcome.start_error = OSErrorf("start", options.path, rc);
    return outcome;
  }

  if (options.on_start) options.on_start(pid);
  UniqueFd pidfd(OpenPidFd(pid));
  struct Stream {
    UniqueFd* fd;
    const std::function<void(std::string_view)>* sink;
  };
  std::array<Stream, 2> streams{{{&out.read, &options.on_stdout}, {&err.read, &options.on_stderr}}};
  bool exited = false;
  int wait_status = 0;
  std::optional<Clock::time_point> drain_until;
  const int done_fd = ctx.DoneFd();
  std::vector<char> buf(size_t{64} * 1024);

  auto reap = [&](int flags) {
    if (exited) return;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      wait_status = status;
      drain_until = Clock::now() + options.drain;
    }
  };
  auto kill_group = [&] {
    if (!outcome.killed && !exited) {
      kill(-pid, SIGKILL);
      outcome.killed = true;
    }
  };

  for (;;) {
    const bool streams_open = out.read.get() >= 0 || err.read.get() >= 0;
    if (exited && (!streams_open || Clock::now() >= *drain_until)) break;
    if (!exited && !streams_open && pidfd.get() < 0) {
      // Nothing left to watch but the child itself: wait for it, still
      // honouring the context.
      reap(WNOHANG);
      if (exited) continue;
      if (ctx.Done()) kill_group();
      pollfd p{done_fd, POLLIN, 0};
      poll(&p, 1, outcome.killed ? 10 : 50);
      continue;
    }

    std::vector<pollfd> fds;
    for (const auto& s : streams) {
      if (s.fd->get() >= 0) fds.push_back({s.fd->get(), POLLIN, 0});
    }
    if (!exited && pidfd.get() >= 0) fds.push_back({pidfd.get(), POLLIN, 0});
    if (!outcome.killed && !exited) fds.push_back({done_fd, POLLIN, 0});

    int timeout_ms = -1;
    if (exited) {
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*drain_until - Clock::now()).count());
      if (timeout_ms < 0) timeout_ms = 0;
    } else if (pidfd.get() < 0) {
      timeout_ms = 50;  // without a process descriptor, look for the exit now and then
    }
    const int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (pidfd.get() < 0 && !exited) reap(WNOHANG);

    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == done_fd) {
        kill_group();
        continue;
      }
      if (p.fd == pidfd.get()) {
        reap(0);
        continue;
      }
      for (auto& s : streams) {
        if (s.fd->get() != p.fd) continue;
        const ssize_t got = read(p.fd, buf.data(), buf.size());
        if (got > 0) {
          if (*s.sink) (*s.sink)(std::string_view(buf.data(), static_cast<size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          s.fd->Reset();
        }
      }
    }
  }
  if (!exited) {
    kill_group();
    reap(0);
  }
  if (WIFEXITED(wait_status)) {
    outcome.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    outcome.term_signal = WTERMSIG(wait_status);
  }
  return outcome;
}

std::vector<std::string> LastEntryWins(const std::vector<std::string>& env) {
  std::set<std::string_view> seen;
  std::vector<std::string> kept;
  for (const std::string& entry : std::views::reverse(env)) {
    if (seen.insert(std::string_view(entry).substr(0, entry.find('='))).second)
      kept.push_back(entry);
  }
  return {kept.rbegin(), kept.rend()};
}

namespace {

std::mutex withheld_mutex;
std::set<std::string, std::less<>>& Withheld() {
  static std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace

void WithholdFromChildren(std::vector<std::string> names) {
  const std::lock_guard lock(withheld_mutex);
  Withheld() = {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

std::vector<std::string> InheritedEnvironment() {
  const std::lock_guard lock(withheld_mutex);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!Withheld().contains(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  return env;
}

std::string Describe(const Outcome& outcome) {
  if (outcome.start_error) return outcome.start_error.Message();
  if (outcome.term_signal != 0) {
    std::string name = strsignal(outcome.term_signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(outcome.exit_code);
}

}  // namespace stw::process
