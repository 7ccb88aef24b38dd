// Interrupt and terminate signals as cancellation.
#pragma once

#include <signal.h>

#include <thread>

#include "platform/context/context.h"
#include "platform/files/fd.h"

namespace stw::commands {

// While it lives, SIGINT and SIGTERM are taken from the whole process: the
// first one cancels through cancel, the second through again (a command
// winding down cuts its last steps short), later ones are swallowed so the
// command can wind down instead of dying mid-write. Create it before any other
// thread, since threads inherit the blocked signals from their creator. The
// signals stay blocked after it is gone, so that an interrupt during the
// process's last steps cannot replace the exit status it is about to return.
class SignalCanceller {
 public:
  SignalCanceller(CancelFunc cancel, CancelFunc again);
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;
  ~SignalCanceller();

 private:
  void Watch();

  CancelFunc cancel_;
  CancelFunc again_;
  files::UniqueFd signal_fd_;
  files::UniqueFd stop_fd_;
  std::thread watcher_;
};

// The context that a second stop signal ends, carried as a value of the
// root context (Background() where none is).
Context WithSecondStop(const Context& ctx, const Context& second);
Context SecondStop(const Context& ctx);

}  // namespace stw::commands
