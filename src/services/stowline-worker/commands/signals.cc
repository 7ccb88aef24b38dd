/*
 * Turns SIGINT and SIGTERM into calls on a watcher thread instead of signal handlers, so the
 * callbacks may do ordinary work. The first signal calls one function, the second another, and
 * later ones do nothing. The context helpers carry a second context inside the first for code that
 * must outlast the first stop.
 */
#include "services/stowline-worker/commands/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace stw::commands {
namespace {

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Its address is the key; the value does not matter.
const int kSecondStopKey = 0;

}  // namespace

Context WithSecondStop(const Context& ctx, const Context& second) {
  return WithValue(ctx, &kSecondStopKey, second);
}

Context SecondStop(const Context& ctx) {
  const Context* second = ctx.Value<Context>(&kSecondStopKey);
  return second ? *second : Background();
}

SignalCanceller::SignalCanceller(CancelFunc cancel, CancelFunc again)
    : cancel_(std::move(cancel)), again_(std::move(again)) {
  const sigset_t set = Watched();
  // Blocking comes first, or a signal could still end the process; threads started afterwards
  // inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = files::UniqueFd(signalfd(-1, &set, SFD_CLOEXEC));
  stop_fd_ = files::UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!signal_fd_ || !stop_fd_) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "watch signals");
  }
  watcher_ = std::thread([this] { Watch(); });
}

SignalCanceller::~SignalCanceller() {
  const uint64_t one = 1;
  // Wakes the poll in Watch, without which the join would wait forever.
  [[maybe_unused]] ssize_t n = write(stop_fd_.get(), &one, sizeof one);
  watcher_.join();
}

void SignalCanceller::Watch() {
  int seen = 0;
  for (;;) {
    pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (read(signal_fd_.get(), &info, sizeof info) != sizeof info) continue;
    if (++seen == 1) cancel_();
    if (seen == 2) again_();
  }
}

}  // namespace stw::commands
