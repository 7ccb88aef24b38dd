/*
 * Makes the decisions of timed runs from what the coordinator reports, and sorts claimed requests
 * by the run's result. The first two functions ask the coordinator and log their answer;
 * requestResults works on its arguments alone. None of them starts a backup: the caller acts on
 * what they return.
 */
#include "services/stowline-worker/commands/scheduled.h"

#include "platform/text/duration.h"
#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"

namespace stw::commands {

Result<coordination::Due> scheduledRun(const Context& ctx, coordination::Linked& coordinator,
                                       std::chrono::nanoseconds min_interval,
                                       const logging::Logger& log) {
  STW_ASSIGN_OR_RETURN(const coordination::Schedule schedule, coordinator.GetSchedule(ctx));
  std::vector<logging::Attr> attrs;
  if (schedule.LastFullRunAt) {
    attrs.emplace_back("last_completed_at",
                       text::FormatRFC3339(*schedule.LastFullRunAt, text::Zone::kUTC));
  }
  if (schedule.NextRunAt) {
    attrs.emplace_back("next_full_run_at",
                       text::FormatRFC3339(*schedule.NextRunAt, text::Zone::kUTC));
  } else if (!schedule.Slot) {
    // The interval is logged only when there is neither a next run nor a slot, since that is when
    // it decides.
    attrs.emplace_back("min_interval", text::FormatDuration(min_interval));
  }
  const coordination::Due due = schedule.Due(std::chrono::system_clock::now(), min_interval);
  switch (due) {
    case coordination::Due::kRequests:
      attrs.emplace_back("pending", schedule.PendingRequests);
      log.Log(
          nullptr, logging::Level::kInfo,
          "Scheduled run: backing up the requested repositories; the full backup is not due yet",
          attrs);
      break;
    case coordination::Due::kFull:
      log.Log(nullptr, logging::Level::kInfo, "Scheduled run: a full backup is due", attrs);
      break;
    case coordination::Due::kNothing:
      log.Log(
          nullptr, logging::Level::kInfo,
          "Scheduled run skipped: the full backup is not due yet and no backup request is pending",
          attrs);
      break;
  }
  return due;
}

Result<bool> noPendingRequests(const Context& ctx, coordination::Linked& coordinator,
                               const logging::Logger& log) {
  STW_ASSIGN_OR_RETURN(const int64_t pending, coordinator.PendingRequests(ctx));
  if (pending != 0) return false;
  log.Info("No pending backup requests");
  return true;
}

RequestOutcomes requestResults(const std::vector<coordination::Request>& requests,
                               const engine::Summary* summary, const Error& err) {
  // ErrProblems means the engine finished but some repositories had trouble, so its outcomes still
  // count. Other errors fail every request.
  const bool succeeded = summary != nullptr && (!err || Is(err, engine::ErrProblems));
  RequestOutcomes out;
  for (const auto& request : requests) {
    bool done = false;
    if (succeeded && !request.TargetRepo.empty()) {
      // Outcomes are looked up in lower case, so Octo/Tools finds octo/tools. A name without an
      // outcome counts as failed.
      const auto outcome = summary->Outcomes.find(text::ToLower(request.TargetRepo));
      done = outcome != summary->Outcomes.end() &&
             (outcome->second == "ok" || outcome->second == "empty");
    } else if (succeeded) {
      // A request without a target asks for everything, so a single failed or deferred repository
      // fails it.
      done = summary->Failed == 0 && summary->Deferred == 0;
    }
    (done ? out.done : out.failed).push_back(request.ID);
  }
  return out;
}

}  // namespace stw::commands
