// A real ssh server for one test: Debian's sshd on 127.0.0.1 at a free
// port, with a throw-away host key, a user key it accepts (or refuses), and
// a client configuration that reaches it under an alias, stopped with the
// object.
#pragma once

#include <string>
#include <thread>

#include "platform/context/context.h"
#include "tests/support/temp_dir.h"

namespace stw::testing {

class SSHServer {
 public:
  // The host name the client configuration gives the server.
  static constexpr const char* kAlias = "backup-ssh";

  // accept_key false: the server refuses the user's key.
  explicit SSHServer(bool accept_key = true);
  ~SSHServer();
  SSHServer(const SSHServer&) = delete;
  SSHServer& operator=(const SSHServer&) = delete;

  int Port() const { return port_; }
  // The user the server lets in: the one running the tests.
  std::string User() const;
  // A client configuration for the alias and for 127.0.0.1 at the port
  // (ssh finds ~/.ssh/config through the user database, not HOME, so a
  // test passes it with -F).
  std::string ConfigFile() const { return (dir_ / "client_config").string(); }
  // GIT_SSH_COMMAND with that configuration.
  std::string SSHCommand() const { return "GIT_SSH_COMMAND=ssh -F " + ConfigFile(); }

 private:
  TempDir dir_;
  int port_ = 0;
  Derived run_ = WithCancel(Background());
  std::jthread thread_;
};

}  // namespace stw::testing
