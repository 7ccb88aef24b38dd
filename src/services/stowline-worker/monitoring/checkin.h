// Check-ins with a cron-monitoring service (BACKUP_NOTIFY_URL): the run
// calls "<address>/start" when it starts, "<address>" when it ends with exit
// status 0 and "<address>/fail" otherwise, each with a short plain-text
// body. A check-in is bounded and never changes the run: a failed one is
// logged, with the address's path (which names the check) hidden.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/httpclient.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/engine/engine.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::monitoring {

// The address as messages show it: scheme and host, the path replaced by
// "…".
std::string ShownCheckInAddress(std::string_view address);

// The text of the check-in at a run's end: its exit status, the summary's
// counters when it has one, and the run's error cut to
// settings::kCheckInProblems bytes.
std::string EndCheckInText(int exit_code, const engine::Summary* summary, const Error& err);

class CheckIns {
 public:
  // address: normalised, as the configuration holds it; the budget is
  // counted on clock (null: the machine's).
  CheckIns(std::string address, std::shared_ptr<http::Client> client, logging::Logger log,
           std::chrono::nanoseconds budget = settings::kCheckInBudget,
           std::shared_ptr<const Clock> clock = nullptr);

  void Started(const Context& ctx) const;
  // Sent even when ctx was cancelled: an interrupted run still says so.
  void Ended(const Context& ctx, int exit_code, std::string text) const;

 private:
  void send(const Context& ctx, std::string_view suffix, std::string text) const;

  std::string address_;
  std::shared_ptr<http::Client> client_;
  logging::Logger log_;
  std::chrono::nanoseconds budget_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace stw::monitoring
