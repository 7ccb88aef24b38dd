// The real Secret Service for one test: a private session bus with
// gnome-keyring unlocked on it, stopped with the object. While it lives the
// process's DBUS_SESSION_BUS_ADDRESS names its bus.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "tests/support/temp_dir.h"

namespace stw::testing {

class KeyringSession {
 public:
  enum class Service {
    kKeyring,  // gnome-keyring, unlocked
    kNone,     // a bus on which nothing answers for secrets
  };
  explicit KeyringSession(Service service = Service::kKeyring);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // The environment of a child that should reach this keychain.
  std::vector<std::string> Env() const;

  // Stops and continues the keychain daemon (SIGSTOP, SIGCONT): a keychain
  // that hangs.
  void Pause();
  void Resume();
  // Locks the default collection, as a screen lock would.
  void Lock();

  struct Output {
    int exit_code = -1;
    std::string out;
  };
  // Runs secret-tool (an independent client) with args and input on its
  // standard input.
  Output SecretTool(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  // A child process running until the session ends.
  struct Daemon {
    Derived run = WithCancel(Background());
    std::jthread thread;
    std::mutex mu;
    std::condition_variable changed;
    std::string out;
    int pid = 0;
    bool ended = false;
  };
  void Start(Daemon& daemon, const std::string& path, const std::vector<std::string>& args,
             const std::string& stdin_path);
  Output Run(const std::string& path, const std::vector<std::string>& args,
             const std::string& input) const;

  TempDir dir_;
  std::string address_;
  std::string previous_address_;
  bool had_address_ = false;
  Daemon bus_, keyring_;
};

}  // namespace stw::testing
