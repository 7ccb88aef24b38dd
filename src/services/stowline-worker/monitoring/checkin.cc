#include "services/stowline-worker/monitoring/checkin.h"

#include <fmt/format.h>

#include "platform/text/printable.h"
#include "platform/url/url.h"

namespace stw::monitoring {
namespace {

constexpr std::string_view kUserAgent = "stowline-worker";

// An answer worth a second try: none at all, a server error, or "too many".
bool Retried(const Result<http::Response>& answer) {
  return !answer || answer->status >= 500 || answer->status == 408 || answer->status == 429;
}

}  // namespace

std::string ShownCheckInAddress(std::string_view address) {
  auto parsed = url::Parse(address);
  if (!parsed || parsed->host.empty()) return "…";
  return fmt::format("{}://{}/…", parsed->scheme, parsed->host);
}

std::string EndCheckInText(int exit_code, const engine::Summary* summary, const Error& err) {
  std::string text = fmt::format("exit status {}\n", exit_code);
  if (summary != nullptr) {
    const engine::Summary& s = *summary;
    text += fmt::format(
        "repositories: listed {}, in scope {}, backed up {}, unchanged {}, empty {}, too large {}, failed {}, withheld {}, deferred {}, missing {}, pruned {}\n",
        s.Listed, s.InScope, s.BackedUp, s.Unchanged, s.Empty, s.TooLarge, s.Failed, s.Withheld,
        s.Deferred, s.Missing, s.Pruned);
  }
  if (err) text += text::Printable(err.Message(), settings::kCheckInProblems) + "\n";
  return text;
}

CheckIns::CheckIns(std::string address, std::shared_ptr<http::Client> client, logging::Logger log,
                   std::chrono::nanoseconds budget, std::shared_ptr<const Clock> clock)
    : address_(std::move(address)),
      client_(std::move(client)),
      log_(std::move(log)),
      budget_(budget),
      clock_(OrSystemClock(std::move(clock))) {}

void CheckIns::Started(const Context& ctx) const { send(ctx, "/start", ""); }

void CheckIns::Ended(const Context& ctx, int exit_code, std::string text) const {
  send(WithoutCancel(ctx), exit_code == 0 ? "" : "/fail", std::move(text));
}

void CheckIns::send(const Context& ctx, std::string_view suffix, std::string text) const {
  const Derived bounded = clock_->WithTimeout(ctx, budget_);
  http::Request request;
  request.method = "POST";
  request.url = address_ + std::string(suffix);
  request.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"User-Agent", std::string(kUserAgent)}};
  request.body = std::move(text);
  request.max_body = 4096;  // the answer is not read
  Result<http::Response> answer = Fail(Errorf("not sent"));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The first try leaves half the time to the retry.
    const Derived tried =
        attempt == 1 ? clock_->WithTimeout(bounded.ctx, budget_ / 2) : WithCancel(bounded.ctx);
    answer = client_->Do(tried.ctx, request);
    if (answer && answer->status / 100 == 2) return;
    if (!Retried(answer) || bounded.ctx.Err()) break;
  }
  std::string problem =
      answer ? fmt::format("HTTP status {}", answer->status) : answer.error().Message();
  // An error may quote the address it was sent to.
  for (size_t at = problem.find(address_); at != std::string::npos;
       at = problem.find(address_, at)) {
    problem.replace(at, address_.size(), ShownCheckInAddress(address_));
  }
  log_.Warn(ctx, "Could not check in with the monitoring service",
            {{"address", ShownCheckInAddress(address_)},
             {"check_in", suffix.empty() ? "success" : suffix.substr(1)},
             {"error", problem}});
}

}  // namespace stw::monitoring
