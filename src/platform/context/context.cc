#include "platform/context/context.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace stw {

namespace context_internal {

struct Registration {
  std::recursive_mutex mu;  // held while fn runs, so Stop() waits for it
  std::function<void()> fn;
  bool finished = false;
  std::weak_ptr<State> owner;
  uint64_t id = 0;
};

struct State {
  using TimePoint = Context::Clock::time_point;

  std::shared_ptr<State> parent;
  bool can_end = true;  // false for Background and WithoutCancel
  std::optional<TimePoint> deadline;
  std::optional<uint64_t> timer_id;  // set while a deadline timer is pending
  const void* key = nullptr;
  std::any value;
  uint64_t id_in_parent = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  Error cause;
  std::map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::shared_ptr<Registration>> callbacks;
  uint64_t next_id = 1;
  mutable int event_fd = -1;

  ~State();
};

}  // namespace context_internal

using context_internal::Registration;
using context_internal::State;

struct ContextAccess {
  static Context Make(std::shared_ptr<State> state) { return Context(std::move(state)); }
  static const std::shared_ptr<State>& Of(const Context& ctx) { return ctx.state_; }
};

namespace {

void SignalEventFd(int fd) {
  const uint64_t one = 1;
  // The descriptor only has to become readable; a full counter is readable too.
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void RunRegistration(const std::shared_ptr<Registration>& registration) {
  std::lock_guard lock(registration->mu);
  if (registration->finished) return;
  registration->finished = true;
  auto fn = std::move(registration->fn);
  fn();
}

void DetachFromParent(State& state) {
  if (!state.parent || !state.parent->can_end) return;
  std::lock_guard lock(state.parent->mu);
  state.parent->children.erase(state.id_in_parent);
}

// Fires deadlines for every context that has one; a single thread serves the
// whole process so a deadline costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Leaked on purpose: contexts may still be ending while the process exits.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(State::TimePoint when, std::weak_ptr<State> state) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(state));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return id;
  }

  void Remove(State::TimePoint when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<State::TimePoint, uint64_t>;

  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<State>> entries_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

void Cancel(const std::shared_ptr<State>& state, const Error& err, const Error& cause) {
  std::map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::shared_ptr<Registration>> callbacks;
  Error final_cause;
  std::optional<uint64_t> timer_id;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = err;
    state->cause = cause ? cause : err;
    final_cause = state->cause;
    children.swap(state->children);
    callbacks.swap(state->callbacks);
    timer_id = std::exchange(state->timer_id, std::nullopt);
    if (state->event_fd >= 0) SignalEventFd(state->event_fd);
  }
  state->cv.notify_all();
  if (const auto& deadline = state->deadline; timer_id && deadline) {
    DeadlineTimer::Instance().Remove(*deadline, *timer_id);
  }
  for (auto& [id, weak] : children) {
    if (auto child = weak.lock()) Cancel(child, err, final_cause);
  }
  for (auto& [id, registration] : callbacks) RunRegistration(registration);
  DetachFromParent(*state);
}

void DeadlineTimer::Loop() {
  // Signals belong to the thread that waits for them, never to this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto first = entries_.begin()->first.first;
    if (Context::Clock::now() < first) {
      cv_.wait_until(lock, first);
      continue;
    }
    std::vector<std::shared_ptr<State>> due;
    const auto now = Context::Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      if (auto state = entries_.begin()->second.lock()) due.push_back(std::move(state));
      entries_.erase(entries_.begin());
    }
    lock.unlock();
    for (const auto& state : due) {
      {
        std::lock_guard state_lock(state->mu);
        state->timer_id.reset();  // already taken out of the queue above
      }
      Cancel(state, ErrDeadlineExceeded, ErrDeadlineExceeded);
    }
    due.clear();
    lock.lock();
  }
}

std::shared_ptr<State> NewChild(const Context& parent, std::optional<State::TimePoint> deadline) {
  const auto& parent_state = ContextAccess::Of(parent);
  auto state = std::make_shared<State>();
  state->parent = parent_state;
  state->deadline = parent_state->deadline;
  const std::optional<Context::Clock::time_point>& inherited = state->deadline;
  const bool own_deadline = deadline && (!inherited || *deadline < *inherited);
  if (own_deadline) state->deadline = deadline;

  if (parent_state->can_end) {
    Error parent_err, parent_cause;
    {
      std::lock_guard lock(parent_state->mu);
      parent_err = parent_state->err;
      parent_cause = parent_state->cause;
      if (!parent_err) {
        state->id_in_parent = parent_state->next_id++;
        parent_state->children.emplace(state->id_in_parent, state);
      }
    }
    if (parent_err) {
      Cancel(state, parent_err, parent_cause);
      return state;
    }
  }
  if (own_deadline) {
    if (Context::Clock::now() >= *deadline) {
      Cancel(state, ErrDeadlineExceeded, ErrDeadlineExceeded);
    } else {
      std::lock_guard lock(state->mu);
      if (!state->err) state->timer_id = DeadlineTimer::Instance().Add(*deadline, state);
    }
  }
  return state;
}

}  // namespace

context_internal::State::~State() {
  if (timer_id && deadline) DeadlineTimer::Instance().Remove(*deadline, *timer_id);
  if (event_fd >= 0) close(event_fd);
  if (!err) DetachFromParent(*this);
}

DoneCallback::DoneCallback(std::shared_ptr<Registration> registration)
    : registration_(std::move(registration)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Stop();
    registration_ = std::move(other.registration_);
  }
  return *this;
}

DoneCallback::~DoneCallback() { Stop(); }

bool DoneCallback::Stop() {
  if (!registration_) return false;
  auto registration = std::move(registration_);
  bool stopped;
  {
    std::lock_guard lock(registration->mu);
    stopped = !registration->finished;
    registration->finished = true;
    registration->fn = nullptr;
  }
  if (auto owner = registration->owner.lock()) {
    std::lock_guard lock(owner->mu);
    owner->callbacks.erase(registration->id);
  }
  return stopped;
}

Error Context::Err() const {
  if (!state_->can_end) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!state_->can_end) return {};
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_for(lock, d, [this] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return static_cast<bool>(state_->err); });
}

int Context::DoneFd() const {
  std::lock_guard lock(state_->mu);
  if (state_->event_fd < 0) {
    state_->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->event_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (state_->err) SignalEventFd(state_->event_fd);
  }
  return state_->event_fd;
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  if (!state_->can_end) return DoneCallback();
  auto registration = std::make_shared<Registration>();
  registration->fn = std::move(fn);
  registration->owner = state_;
  bool already_done;
  {
    std::lock_guard lock(state_->mu);
    already_done = static_cast<bool>(state_->err);
    if (!already_done) {
      registration->id = state_->next_id++;
      state_->callbacks.emplace(registration->id, registration);
    }
  }
  if (already_done) RunRegistration(registration);
  return DoneCallback(std::move(registration));
}

const std::any* Context::FindValue(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && s->value.has_value()) return &s->value;
  }
  return nullptr;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (state_) Cancel(state_, ErrCanceled, ErrCanceled);
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) Cancel(state_, ErrCanceled, cause ? cause : Error(ErrCanceled));
}

Context Background() {
  static const std::shared_ptr<State> kRoot = [] {
    auto state = std::make_shared<State>();
    state->can_end = false;
    return state;
  }();
  return ContextAccess::Make(kRoot);
}

Derived WithCancel(const Context& parent) {
  auto state = NewChild(parent, std::nullopt);
  return {ContextAccess::Make(state), CancelFunc(state)};
}

Derived WithCancelCause(const Context& parent) { return WithCancel(parent); }

Derived WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto state = NewChild(parent, deadline);
  return {ContextAccess::Make(state), CancelFunc(state)};
}

Derived WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Expiring WithExpiry(const Context& parent) {
  auto state = NewChild(parent, std::nullopt);
  std::function<void()> expire = [weak = std::weak_ptr<State>(state)] {
    if (auto ending = weak.lock()) Cancel(ending, ErrDeadlineExceeded, ErrDeadlineExceeded);
  };
  return {ContextAccess::Make(state), CancelFunc(state), std::move(expire)};
}

Context WithoutCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = ContextAccess::Of(parent);
  state->can_end = false;
  return ContextAccess::Make(std::move(state));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto state = NewChild(parent, std::nullopt);
  state->key = key;
  state->value = std::move(value);
  return ContextAccess::Make(std::move(state));
}

}  // namespace stw
