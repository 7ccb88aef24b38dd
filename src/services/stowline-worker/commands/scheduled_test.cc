/*
 * Checks the decisions of timed runs at three levels: the schedule's own rule on fixed times, the
 * sorting of requests on a hand-made summary, and the full path through a client and a fake
 * control plane to the logged line. The last test builds on its own earlier steps, so their order
 * matters.
 */
#include "services/stowline-worker/commands/scheduled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/text/rfc3339.h"
#include "tools/fakecontrol/fakecontrol.h"

namespace stw::commands {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;
using coordination::Due;

TEST(ScheduledTest, WhatIsDue) {
  // Read once and shared by the cases, so that edges as fine as one nanosecond are exact: a next
  // run at now is due, one at now + 1ns is not.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    coordination::Schedule schedule;
    Due want;
  };
  const coordination::ScheduleSlot slot{600, 10080};
  // Where a next run is given it decides alone: 200h since the last full run is more than the 144h
  // interval, yet nothing is due a moment before the slot. Without a slot the interval counts and
  // its edge is included, so 144h is due and 143h is not.
  const Case cases[] = {
      {"never a full run", {std::nullopt, 0, slot, now + 1h, 0}, Due::kFull},
      {"the slot's time has come", {now - 200h, 0, slot, now, 0}, Due::kFull},
      {"a moment before the slot, nothing pending",
       {now - 200h, 0, slot, now + 1ns, 0},
       Due::kNothing},
      {"a moment before the slot, requests pending",
       {now - 200h, 2, slot, now + 1ns, 0},
       Due::kRequests},
      {"no slot, the interval has passed",
       {now - 144h, 0, std::nullopt, std::nullopt, 0},
       Due::kFull},
      {"no slot, not yet", {now - 143h, 0, std::nullopt, std::nullopt, 0}, Due::kNothing},
      {"a slot without its next run", {now - 143h, 1, slot, std::nullopt, 0}, Due::kRequests},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schedule.Due(now, 144h), c.want) << c.name;
}

// Request 1 differs from its outcome in case only, and 2 is done because an empty repository
// counts as backed up. Requests 3 and 4 have other outcomes, 5 has none, and 6 asks for everything
// while Failed is 1.
TEST(ScheduledTest, WhichRequestsARunFulfilled) {
  engine::Summary summary;
  summary.Outcomes = {{"octo/tools", "ok"},
                      {"octo/empty", "empty"},
                      {"octo/broken", "failed"},
                      {"octo/secret", "withheld"}};
  summary.Failed = 1;
  const std::vector<coordination::Request> requests = {
      {1, "Octo/Tools", "", ""},  {2, "octo/empty", "", ""},   {3, "octo/broken", "", ""},
      {4, "octo/secret", "", ""}, {5, "octo/unknown", "", ""}, {6, "", "", ""}};
  // The run finished with problems (one repository failed).
  auto outcome =
      requestResults(requests, &summary, Errorf("{}: repositories failed: 1", engine::ErrProblems));
  EXPECT_EQ(outcome.done, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(outcome.failed, (std::vector<int64_t>{3, 4, 5, 6}));
  // Nothing failed or deferred: the request for everything is done too.
  summary.Failed = 0;
  outcome = requestResults({{6, "", "", ""}}, &summary, Error());
  EXPECT_EQ(outcome.done, std::vector<int64_t>{6});
  // A run that failed otherwise, or before the engine ran, fulfils nothing.
  const std::vector<const engine::Summary*> summaries = {&summary, nullptr};
  // The first round has a good summary but an error other than ErrProblems, the second has no
  // summary at all; both must put all six requests among the failed.
  for (const engine::Summary* s : summaries) {
    outcome = requestResults(requests, s, Errorf("list repositories: boom"));
    EXPECT_TRUE(outcome.done.empty());
    EXPECT_EQ(outcome.failed.size(), requests.size());
  }
}

TEST(ScheduledTest, TheScheduledRunsDecisionIsLoggedWithItsReason) {
  fakecontrol::FakeControl cp;
  cp.Start();
  auto client = *controlclient::Client::New({.Address = cp.URL(), .Token = cp.AddAgent("laptop")});
  coordination::Linked linked(client, {});
  std::ostringstream out;
  const logging::Logger log(logging::Level::kInfo, &out);

  // Cut to whole seconds so that the time, once sent, parsed and formatted again for the log,
  // gives the same text to compare with.
  const std::string recent = text::FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h),
      text::Zone::kUTC);
  cp.SetSchedule(recent, std::nullopt, 3600);
  auto due = scheduledRun(Background(), linked, 144h, log);
  ASSERT_TRUE(due.has_value()) << due.error().Message();
  EXPECT_EQ(*due, Due::kNothing);
  EXPECT_THAT(
      out.str(),
      HasSubstr(
          R"("msg":"Scheduled run skipped: the full backup is not due yet and no backup request is pending","last_completed_at":")" +
          recent + R"(","min_interval":"144h0m0s")"))
      << out.str();
  EXPECT_TRUE(*noPendingRequests(Background(), linked, log));
  EXPECT_THAT(out.str(), HasSubstr(R"("msg":"No pending backup requests")"));

  // One pending request turns the same schedule from nothing due into requests due. Deciding does
  // not use the request up, so the check for pending requests still finds it afterwards.
  cp.AddRequest("octo/tools", "ann", "");
  EXPECT_EQ(*scheduledRun(Background(), linked, 144h, log), Due::kRequests);
  EXPECT_THAT(out.str(), HasSubstr(R"(the full backup is not due yet","last_completed_at":")" +
                                   recent + R"(","min_interval":"144h0m0s","pending":1)"))
      << out.str();
  EXPECT_FALSE(*noPendingRequests(Background(), linked, log));

  // Without a last full run a full backup is due even though the request is still pending, and the
  // log line carries no last_completed_at.
  cp.SetSchedule(std::nullopt, std::nullopt, 3600);
  EXPECT_EQ(*scheduledRun(Background(), linked, 144h, log), Due::kFull);
  EXPECT_THAT(
      out.str(),
      HasSubstr(R"("msg":"Scheduled run: a full backup is due","min_interval":"144h0m0s")"));
}

}  // namespace
}  // namespace stw::commands
