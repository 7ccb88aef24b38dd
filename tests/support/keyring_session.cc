/*
 * Runs a private D-Bus session bus, with gnome-keyring on it if asked, and points this process's
 * DBUS_SESSION_BUS_ADDRESS at it while the object lives. Each daemon has a thread that shares its
 * output, pid and end with the test under the daemon's mutex. The bus must print its address
 * before anything else starts, because Env hands that address to the keyring and the client tools.
 */
#include "tests/support/keyring_session.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "platform/process/process.h"

namespace stw::testing {
namespace {

using namespace std::chrono_literals;

// A session bus without service files: nothing is started on demand, so a
// bus without gnome-keyring really has no Secret Service.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

constexpr const char* kPassword = "keyring-password";

// Replaces the first occurrence only. The text must contain it, since replace throws out_of_range
// when find returns npos.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

}  // namespace

KeyringSession::KeyringSession(Service service) {
  const std::string runtime = (dir_ / "run").string();
  std::filesystem::create_directories(runtime);
  // A runtime directory must be open to its owner alone, while create_directories leaves the mode
  // to the umask.
  chmod(runtime.c_str(), 0700);
  const auto config = dir_.Write("bus.conf", Replace(kBusConfig, "@DIR@", dir_.str()));
  Start(bus_, "dbus-daemon", {"--nofork", "--print-address=1", "--config-file=" + config.string()},
        "");
  {
    std::unique_lock lock(bus_.mu);
    // Output can arrive in pieces, so this waits for a whole line. The daemon's exit ends the wait
    // too, so a failed start is reported at once and not after 30 seconds.
    if (!bus_.changed.wait_for(
            lock, 30s, [this] { return bus_.ended || bus_.out.find('\n') != std::string::npos; }) ||
        bus_.ended) {
      throw std::runtime_error("the session bus did not start: " + bus_.out);
    }
    address_ = bus_.out.substr(0, bus_.out.find('\n'));
  }
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // Keeps a variable that was set but empty apart from one that was unset, which the destructor
    // has to remove again.
    had_address_ = true;
    previous_address_ = previous;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (service == Service::kNone) return;

  const auto password = dir_.Write("password", kPassword);
  // --unlock reads the password from standard input, so the keyring opens without a prompt.
  Start(keyring_, "gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"},
        password.string());
  // The daemon needs time to claim its name on the bus; clients started earlier could find no
  // service.
  const Output ready =
      Run("gdbus", {"wait", "--session", "--timeout", "20", "org.freedesktop.secrets"}, "");
  if (ready.exit_code != 0)
    throw std::runtime_error("gnome-keyring did not start: " + keyring_.out);
}

KeyringSession::~KeyringSession() {
  // A stopped process does not act on signals such as SIGTERM until it is continued, so a paused
  // keyring is resumed before it is cancelled and joined.
  Resume();
  // The keyring goes before the bus it is connected to. With Service::kNone its thread was never
  // started, hence the joinable check.
  for (Daemon* daemon : {&keyring_, &bus_}) {
    daemon->run.cancel();
    if (daemon->thread.joinable()) daemon->thread.join();
  }
  if (had_address_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

std::vector<std::string> KeyringSession::Env() const {
  std::vector<std::string> env = process::InheritedEnvironment();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  env.push_back("HOME=" + dir_.str());
  env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
  // The entries added above come after the inherited ones and so override them.
  return process::LastEntryWins(env);
}

void KeyringSession::Start(Daemon& daemon, const std::string& path,
                           const std::vector<std::string>& args, const std::string& stdin_path) {
  process::Options options;
  options.path = path;
  options.args = args;
  options.env = Env();
  options.stdin_path = stdin_path;
  options.drain = 0ms;
  const auto output = [&daemon](std::string_view data) {
    std::lock_guard lock(daemon.mu);
    daemon.out += data;
    daemon.changed.notify_all();
  };
  options.on_stdout = output;
  options.on_stderr = output;
  options.on_start = [&daemon](int pid) {
    std::lock_guard lock(daemon.mu);
    daemon.pid = pid;
  };
  // The options are copied because the local ends with Start. The daemon is held by reference and
  // must outlive the thread, which the destructor ensures by joining.
  daemon.thread = std::jthread([&daemon, options] {
    const auto outcome = process::Run(daemon.run.ctx, options);
    std::lock_guard lock(daemon.mu);
    if (outcome.start_error) daemon.out += outcome.start_error.Message();
    daemon.ended = true;
    daemon.changed.notify_all();
  });
}

void KeyringSession::Pause() {
  std::lock_guard lock(keyring_.mu);
  // kill with a pid of 0 or below would signal a whole group of processes, so nothing is sent
  // without a real pid.
  if (keyring_.pid > 0) kill(keyring_.pid, SIGSTOP);
}

void KeyringSession::Resume() {
  std::lock_guard lock(keyring_.mu);
  if (keyring_.pid > 0) kill(keyring_.pid, SIGCONT);
}

void KeyringSession::Lock() {
  const Output locked =
      Run("gdbus",
          {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
           "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
           "['/org/freedesktop/secrets/aliases/default']"},
          "");
  if (locked.exit_code != 0) throw std::runtime_error("could not lock the keychain: " + locked.out);
}

KeyringSession::Output KeyringSession::SecretTool(const std::vector<std::string>& args,
                                                  const std::string& input) const {
  return Run("secret-tool", args, input);
}

KeyringSession::Output KeyringSession::Run(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::string& input) const {
  process::Options options;
  options.path = path;
  options.args = args;
  options.env = Env();
  // Calls with input write to the same file name, so they must not overlap.
  if (!input.empty()) options.stdin_path = dir_.Write("input", input).string();
  Output output;
  options.on_stdout = [&output](std::string_view data) { output.out += data; };
  options.on_stderr = [&output](std::string_view data) { output.out += data; };
  const auto outcome = process::Run(Background(), options);
  output.exit_code = outcome.exit_code;
  return output;
}

}  // namespace stw::testing
