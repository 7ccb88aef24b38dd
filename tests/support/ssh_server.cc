/*
 * Generates throw-away keys and configuration files, runs sshd on them in a thread and returns
 * from the constructor once the port accepts connections. The port is chosen first because
 * known_hosts, the server's and the client's configuration all contain it, and the keys must exist
 * before their public halves are copied. Everything lives in the temporary directory, which both
 * sshd and the client read while the object lives.
 */
#include "tests/support/ssh_server.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "platform/process/process.h"
#include "tests/support/free_port.h"

namespace stw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Probes with a real connection that is closed at once. If no socket can be made, connect fails as
// well and the answer is false.
bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

void Run(const std::string& path, const std::vector<std::string>& args) {
  process::Options options;
  options.path = path;
  options.args = args;
  options.env = process::InheritedEnvironment();
  std::string errors;
  options.on_stderr = [&errors](std::string_view s) { errors += s; };
  const process::Outcome outcome = process::Run(Background(), options);
  if (outcome.start_error || outcome.exit_code != 0)
    throw std::runtime_error(path + " failed: " + errors);
}

// Strips only the line ends at the end of the file, so that the key can be placed inside a longer
// line.
std::string ReadLine(const fs::path& path) {
  std::string text = ReadFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// Falls back to root when the user database has no entry for the uid.
std::string SSHServer::User() const {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

SSHServer::SSHServer(bool accept_key) {
  port_ = FreePort();
  const std::string d = dir_.str();
  Run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"});
  Run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/user_key"});
  // A key the server knows instead, when it is to refuse the user's.
  if (!accept_key) Run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/other_key"});
  // To refuse the user, the server lists the other key; the client still offers user_key, so the
  // rest of the setup is the same in both cases.
  dir_.Write("authorized_keys", ReadFile(dir_ / (accept_key ? "user_key.pub" : "other_key.pub")));
  const std::string host_key = ReadLine(dir_ / "host_key.pub");
  dir_.Write("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key + "\n" +
                                kAlias + " " + host_key + "\n");
  dir_.Write("sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                 "/host_key\nAuthorizedKeysFile " + d + "/authorized_keys\nPidFile " + d +
                 "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication "
                 "no\nKbdInteractiveAuthentication no\nPubkeyAuthentication "
                 "yes\nPermitRootLogin prohibit-password\nLogLevel ERROR\n");
  const std::string client = "Host " + std::string(kAlias) + "\n  HostName 127.0.0.1\n  Port " +
                             std::to_string(port_) + "\n  HostKeyAlias " + kAlias +
                             "\nHost *\n  User " + User() + "\n  IdentityFile " + d +
                             "/user_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " + d +
                             "/known_hosts\n  StrictHostKeyChecking yes\n";
  dir_.Write("client_config", client);
  // ssh ignores a private key that other users can read.
  for (const char* file : {"client_config", "user_key"}) chmod((dir_ / file).c_str(), 0600);
  // sshd running as root separates privileges into this directory.
  if (getuid() == 0) fs::create_directories("/run/sshd");

  process::Options options;
  options.path = "/usr/sbin/sshd";
  // With -D sshd stays in the foreground, so process::Run lasts as long as the server does.
  options.args = {"-D", "-e", "-f", d + "/sshd_config"};
  options.env = process::InheritedEnvironment();
  options.drain = 0ms;
  thread_ = std::jthread([this, options] { process::Run(run_.ctx, options); });
  // Tries up to 200 times, 25 ms apart, so sshd gets about five seconds to come up.
  for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(25ms);
  if (!Listening(port_)) throw std::runtime_error("sshd did not start");
}

SSHServer::~SSHServer() {
  run_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace stw::testing
