#include "services/stowline-worker/monitoring/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>

#include "platform/loopback/loopback.h"
#include "tests/support/bounded.h"
#include "tests/support/fake_clock.h"

namespace stw::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCheck = "/ping/0b3e-secret-check";

// A monitoring service on the loopback interface that answers with the
// statuses it is given (then 200), or not at all until it goes, and keeps
// what it was sent.
class Monitor {
 public:
  enum class Answers { kAnswers, kNever };

  explicit Monitor(std::deque<int> statuses = {}, Answers answers = Answers::kAnswers)
      : statuses_(std::move(statuses)) {
    server_ = *loopback::Server::Listen(
        [this, answers](const loopback::Request& r, loopback::Response& w) {
          std::unique_lock lock(mu_);
          seen_.push_back(r.method + " " + r.path + " " + r.body);
          changed_.notify_all();
          if (answers == Answers::kNever) changed_.wait(lock, [this] { return going_; });
          if (!statuses_.empty()) {
            w.status = statuses_.front();
            statuses_.pop_front();
          }
        });
  }
  ~Monitor() {
    {
      std::lock_guard lock(mu_);
      going_ = true;
    }
    changed_.notify_all();
  }
  std::string Address() const { return server_->URL("127.0.0.1", kCheck); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until n requests have come; false when they have not.
  [[nodiscard]] bool AwaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, stw::testing::kHangBound, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;  // a request came, or the service goes
  bool going_ = false;
  std::deque<int> statuses_;
  std::vector<std::string> seen_;
  std::unique_ptr<loopback::Server> server_;  // last: stopped before the rest goes
};

struct Logged {
  std::ostringstream out;
  logging::Logger log{logging::Level::kInfo, &out};
};

TEST(CheckInsTest, ARunChecksInAtItsStartAndWithHowItEnded) {
  Monitor monitor;
  Logged logged;
  const CheckIns checkins(monitor.Address(), http::NewClient(), logged.log);
  checkins.Started(Background());
  checkins.Ended(Background(), 0, "exit status 0\n");
  checkins.Ended(Background(), 3, "exit status 3\n");
  // A stopped run still says how it ended.
  const Derived stopped = WithCancel(Background());
  stopped.cancel();
  checkins.Ended(stopped.ctx, 1, "exit status 1\n");
  const std::string check(kCheck);
  EXPECT_THAT(monitor.Seen(),
              ElementsAre("POST " + check + "/start ", "POST " + check + " exit status 0\n",
                          "POST " + check + "/fail exit status 3\n",
                          "POST " + check + "/fail exit status 1\n"));
  EXPECT_EQ(logged.out.str(), "");
}

TEST(CheckInsTest, AFailedCheckInIsRetriedOnceAndLoggedWithoutTheCheck) {
  const std::string check(kCheck);
  struct Case {
    std::deque<int> statuses;
    size_t sent;
    const char* logged;  // empty: nothing
  };
  const Case cases[] = {
      {{503}, 2, ""},
      {{429, 200}, 2, ""},
      {{500, 502}, 2, "HTTP status 502"},
      {{404}, 1, "HTTP status 404"},  // an unknown check stays unknown
  };
  for (const auto& c : cases) {
    Monitor monitor(c.statuses);
    Logged logged;
    CheckIns(monitor.Address(), http::NewClient(), logged.log).Ended(Background(), 1, "x");
    EXPECT_EQ(monitor.Seen().size(), c.sent) << c.statuses.front();
    const std::string log = logged.out.str();
    if (std::string_view(c.logged).empty()) {
      EXPECT_EQ(log, "") << c.statuses.front();
      continue;
    }
    EXPECT_THAT(log, HasSubstr("Could not check in with the monitoring service"));
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_THAT(log, HasSubstr(R"("check_in":"fail")"));
    EXPECT_THAT(log, HasSubstr("http://127.0.0.1:"));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
  }
}

// A service that never answers: the first try is cut off at half the
// budget, the retry when the budget is spent, and the check-in returns.
TEST(CheckInsTest, ACheckInNeverTakesLongerThanItsBudget) {
  Monitor silent({}, Monitor::Answers::kNever);
  Logged logged;
  const auto clock = std::make_shared<stw::testing::FakeClock>();
  const CheckIns checkins(silent.Address(), http::NewClient(), logged.log, 10s, clock);
  auto started = std::async(std::launch::async, [&] { checkins.Started(Background()); });
  stw::testing::Reached(silent.AwaitRequests(1), "the first try");
  EXPECT_EQ(clock->Deadlines(), (std::vector<std::chrono::nanoseconds>{10s, 5s}));
  clock->Advance(5s);
  stw::testing::Reached(silent.AwaitRequests(2), "the retry");
  clock->Advance(5s);
  stw::testing::Await(started, "a check-in whose budget is spent");
  EXPECT_EQ(silent.Seen().size(), 2u);
  EXPECT_EQ(clock->Deadlines().size(), 2u);
  EXPECT_THAT(logged.out.str(), HasSubstr(R"("check_in":"start")"));
  EXPECT_THAT(logged.out.str(), HasSubstr(R"("error":"context deadline exceeded")"));

  // Nothing listens: both tries are refused at once, on a clock that never
  // spends the budget.
  std::string nowhere;
  {
    Monitor gone;
    nowhere = gone.Address();
  }
  Logged refused;
  const auto still = std::make_shared<stw::testing::FakeClock>();
  stw::testing::Bounded("a check-in nobody listens for", [&] {
    CheckIns(nowhere, http::NewClient(), refused.log, 10s, still).Started(Background());
  });
  EXPECT_THAT(refused.out.str(), HasSubstr("Could not check in with the monitoring service"));
  EXPECT_THAT(refused.out.str(), Not(HasSubstr("secret")));
}

TEST(CheckInsTest, TheEndTextCarriesTheCountersAndTheProblemsCut) {
  engine::Summary s;
  s.Listed = 12;
  s.InScope = 10;
  s.BackedUp = 3;
  s.Unchanged = 5;
  s.Failed = 2;
  EXPECT_EQ(
      EndCheckInText(1, &s, Errorf("backup finished with problems: repositories failed: 2")),
      "exit status 1\n"
      "repositories: listed 12, in scope 10, backed up 3, unchanged 5, empty 0, too large 0, failed 2, withheld 0, deferred 0, missing 0, pruned 0\n"
      "backup finished with problems: repositories failed: 2\n");
  EXPECT_EQ(EndCheckInText(0, &s, Error()).find("backup"), std::string::npos);
  const std::string cut = EndCheckInText(1, nullptr, Errorf("{}", std::string(5000, 'p')));
  EXPECT_EQ(cut.rfind("exit status 1\n", 0), 0u);
  EXPECT_LE(cut.size(), settings::kCheckInProblems + 20);
  EXPECT_THAT(cut, HasSubstr("p\u2026\n"));
}

TEST(CheckInsTest, TheShownAddressHidesTheCheck) {
  EXPECT_EQ(ShownCheckInAddress("https://monitor.example.com/ping/0b3e-secret"),
            "https://monitor.example.com/…");
  EXPECT_EQ(ShownCheckInAddress("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080/…");
}

}  // namespace
}  // namespace stw::monitoring
