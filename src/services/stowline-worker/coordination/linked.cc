#include "services/stowline-worker/coordination/linked.h"

#include <fcntl.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"
#include "platform/jsonfields/fields.h"
#include "platform/text/printable.h"
#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"

namespace stw::coordination {
namespace {

using namespace std::chrono_literals;
using controlclient::JSON;
using text::Printable;

constexpr size_t kMaxHolderPrefix = 64;
constexpr const char* kEndedWithoutCompletion =
    "the worker ended the run without recording its completion";

// What the control plane leaves out or sends oddly reads as zero or empty.
int64_t Number(const JSON& object, const char* key) {
  int64_t value = 0;
  jsonfields::OrderedReader(object, jsonfields::Mode::kLenient).Read(key, value);
  return value;
}

std::string Text(const JSON& object, const char* key) {
  std::string value;
  jsonfields::OrderedReader(object, jsonfields::Mode::kLenient).Read(key, value);
  return value;
}

// Seconds, possibly fractional, as a duration (truncated to nanoseconds).
std::chrono::nanoseconds Seconds(const JSON& object, const char* key) {
  double value = 0;
  jsonfields::OrderedReader(object, jsonfields::Mode::kLenient).Read(key, value);
  return std::chrono::nanoseconds(static_cast<int64_t>(value * 1e9));
}

Result<Schedule> DecodeSchedule(const JSON& answer) {
  if (!answer.is_object()) return Fail(Errorf("the schedule is not a JSON object"));
  jsonfields::OrderedReader r(answer, jsonfields::Mode::kLenient);
  Schedule s;
  r.ReadTime("last_full_run_at", s.LastFullRunAt);
  r.Read("pending_requests", s.PendingRequests);
  if (const auto slot = answer.find("slot"); slot != answer.end() && slot->is_object()) {
    s.Slot = ScheduleSlot{Number(*slot, "minute_of_week"), Number(*slot, "interval_minutes")};
  }
  r.ReadTime("next_run_at", s.NextRunAt);
  r.Read("check_after_seconds", s.CheckAfterSeconds);
  STW_TRY(r.Done());
  return s;
}

JSON EncodeSchedule(const Schedule& s) {
  const auto time = [](const std::optional<TimePoint>& t) {
    return t ? JSON(text::FormatRFC3339(*t, text::Zone::kUTC)) : JSON(nullptr);
  };
  return {{"last_full_run_at", time(s.LastFullRunAt)},
          {"pending_requests", s.PendingRequests},
          {"slot", s.Slot ? JSON{{"minute_of_week", s.Slot->MinuteOfWeek},
                                 {"interval_minutes", s.Slot->IntervalMinutes}}
                          : JSON(nullptr)},
          {"next_run_at", time(s.NextRunAt)},
          {"check_after_seconds", s.CheckAfterSeconds}};
}

std::string RunPath(int64_t id, std::string_view what) {
  return "/v1/runs/" + std::to_string(id) + "/" + std::string(what);
}

}  // namespace

Due Schedule::Due(TimePoint now, std::chrono::nanoseconds min_interval) const {
  bool full = false;
  if (!LastFullRunAt) {
    full = true;
  } else if (Slot && NextRunAt) {
    full = now >= *NextRunAt;
  } else {
    full = now - *LastFullRunAt >= min_interval;
  }
  if (full) return coordination::Due::kFull;
  return PendingRequests > 0 ? coordination::Due::kRequests : coordination::Due::kNothing;
}

namespace {

// The options as the coordinator keeps them: the batch within its bounds, a
// logger and a clock.
LinkedOptions Resolved(LinkedOptions o) {
  o.BatchSize = std::clamp(o.BatchSize, 1, settings::kMaxReportBatch);
  if (!o.Log) o.Log = logging::Default();
  o.Clock = OrSystemClock(std::move(o.Clock));
  return o;
}

}  // namespace

std::string HolderHost(std::string_view host) {
  std::string_view rest = text::TrimSpace(host);
  std::string out;
  while (!rest.empty() && out.size() < kMaxHolderPrefix) {
    const text::DecodedRune d = text::DecodeRune(rest);
    const size_t width = d.valid() ? static_cast<size_t>(d.width) : 1;
    const char32_t rune = d.valid() ? d.rune : 0xFFFD;
    const bool surrogate = rune >= 0xD800 && rune <= 0xDFFF;
    if (rune > ' ' && rune != ':' && rune != 0x7F && !surrogate) {
      out += d.valid() ? std::string(rest.substr(0, width)) : "\uFFFD";
    }
    rest.remove_prefix(width);
  }
  return out.empty() ? "agent" : out;
}

stw::Error Explain(const stw::Error& err) {
  const auto* e = As<controlclient::Error>(err);
  if (e != nullptr && (e->Status == 401 || e->Status == 403)) {
    return Errorf(
        "{} (the control plane does not accept this machine's agent token: it was revoked, or the account was disabled; run 'stowline-worker link' again)",
        err);
  }
  return err;
}

Linked::Linked(std::shared_ptr<const controlclient::Client> client, const LinkedOptions& opts)
    : client_(std::move(client)), opts_(Resolved(opts)), log_(*opts_.Log) {}

std::shared_ptr<RunState> Linked::current(int64_t id) const {
  std::lock_guard lock(mu_);
  if (!run_ || (id != 0 && run_->ID != id)) return nullptr;
  return run_;
}

void Linked::lose(const std::shared_ptr<RunState>& run, const std::string& reason) {
  bool expected = false;
  if (!run->Refused.compare_exchange_strong(expected, true)) return;
  log_.Warn(
      "Linked: another machine took over the run lease, or the run was ended; nothing more is sent for this run, and the control plane's abandoned-run job will fail it",
      {{"run_id", run->ID}, {"reason", reason}});
}

ReportedRun Linked::Reported(int64_t id) { return {this, current(id)}; }

Status ReportedRun::Post(const Context& ctx, std::string_view what, const std::string& body,
                         const controlclient::Policy& policy) const {
  const Status sent =
      linked_->client_->SendEncoded(ctx, "POST", RunPath(run_->ID, what), body, nullptr, policy);
  if (sent) return Ok();
  return Fail(linked_->checkHeld(run_, sent.error()));
}

Status ReportedRun::Complete(const Context& ctx, std::chrono::nanoseconds budget,
                             const Completion& completion) const {
  return linked_->complete(ctx, run_, budget, completion);
}

stw::Error Linked::checkHeld(const std::shared_ptr<RunState>& run, const stw::Error& err) {
  const auto* e = As<controlclient::Error>(err);
  if (!run || e == nullptr || e->Status != 409 || e->Code != "RUN_NOT_HELD") return err;
  lose(run, err.Message());
  return Errorf("{}: {}", ErrNoLongerHeld, err);
}

Result<Acquired> Linked::Acquire(const Context& ctx, std::string_view /*name*/, bool full) {
  const TimePoint renewed_at = opts_.Clock->WallNow();
  STW_ASSIGN_OR_RETURN(const std::string random, crypto::RandomBytes(32));
  const JSON body = {{"full", full}, {"worker_version", opts_.Version}, {"host", opts_.Host}};
  JSON answer;
  const Status started = client_->Send(
      ctx, "POST", "/v1/runs", &body, &answer,
      {.Idempotent = true, .Budget = opts_.RetryBudget, .Key = crypto::Base64URLEncode(random)});
  if (!started) {
    const auto* e = As<controlclient::Error>(started.error());
    if (e != nullptr && e->Status == 409 && e->Code == "LEASE_HELD") {
      const std::string holder = e->Holder.empty() ? "another run" : e->Holder;
      if (holder.starts_with(HolderHost(opts_.Host) + ":agent")) {
        log_.Warn(
            "Linked: a run of this host holds the lease; with a control plane older than this worker it can be this start's own first attempt",
            {{"lease_holder", Printable(holder, 200)}});
      }
      return Acquired{nullptr, holder};
    }
    return Fail(Errorf("control: start the run: {}", Explain(started.error())));
  }
  if (!answer.is_object()) answer = JSON::object();
  const int64_t run_id = Number(answer, "run_id");
  const JSON lease = answer.value("lease", JSON::object());
  const std::string holder = lease.is_object() ? Text(lease, "holder") : "";
  const auto ttl = lease.is_object() ? Seconds(lease, "ttl_seconds") : 0ns;
  const auto heartbeat = lease.is_object() ? Seconds(lease, "heartbeat_seconds") : 0ns;
  if (run_id <= 0 || holder.empty() || heartbeat <= 0ns || heartbeat >= ttl) {
    return Fail(Errorf("control: start the run: {}: no run id or an invalid lease",
                       controlclient::ErrUnexpectedAnswer));
  }
  auto run = std::make_shared<RunState>();
  run->ID = run_id;
  run->Research = answer.value("research", false);
  {
    std::lock_guard lock(mu_);
    run_ = run;
  }
  log_.Info("Linked: the control plane started the run",
            {{"run_id", run_id}, {"lease_holder", Printable(holder, 200)}});
  LeaseOptions opts;
  opts.TTL = ttl;
  opts.Heartbeat = std::min(ttl / 4, heartbeat);
  opts.CallTimeout = std::min(ttl / 8, opts_.CallTimeout);
  opts.Log = log_;
  opts.Clock = opts_.Clock;
  Acquired acquired;
  acquired.lease = std::make_unique<Lease>(*this, run, holder, opts, renewed_at);
  acquired.holder = holder;
  return acquired;
}

Result<int64_t> Linked::FailInterrupted(const Context& ctx) {
  const auto run = current(0);
  if (run && run->Refused) {
    return Fail(Errorf("control: fail interrupted backup requests: {}", ErrNoLongerHeld));
  }
  const JSON body = JSON::object();
  JSON answer;
  if (const Status sent = client_->Send(ctx, "POST", "/v1/requests/fail-interrupted", &body,
                                        &answer, {.Idempotent = true});
      !sent) {
    return Fail(Errorf("control: fail interrupted backup requests: {}",
                       Explain(checkHeld(run, sent.error()))));
  }
  return answer.is_object() ? Number(answer, "failed") : 0;
}

Result<std::vector<Request>> Linked::Claim(const Context& ctx, int64_t run_id) {
  const auto run = current(run_id);
  if (run && run->Refused) {
    return Fail(Errorf("control: claim backup requests: {}", ErrNoLongerHeld));
  }
  const JSON body = {{"run_id", run_id}};
  JSON answer;
  if (const Status sent =
          client_->Send(ctx, "POST", "/v1/requests/claim", &body, &answer, {.Idempotent = true});
      !sent) {
    return Fail(
        Errorf("control: claim backup requests: {}", Explain(checkHeld(run, sent.error()))));
  }
  std::vector<Request> requests;
  const JSON list = answer.is_object() ? answer.value("requests", JSON::array()) : JSON::array();
  if (!list.is_array()) return requests;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    requests.push_back({Number(item, "id"), text::ToLower(Text(item, "target_repo")),
                        Printable(Text(item, "requested_by"), 200),
                        Printable(Text(item, "reason"), 500)});
  }
  return requests;
}

Status Linked::Finish(const Context& ctx, int64_t run_id, const std::vector<int64_t>& done,
                      const std::vector<int64_t>& failed) {
  const auto run = current(run_id);
  if (run && run->Refused) {
    return Fail(Errorf("control: finish backup requests: {}", ErrNoLongerHeld));
  }
  const JSON body = {{"run_id", run_id}, {"done", done}, {"failed", failed}};
  if (const Status sent =
          client_->Send(ctx, "POST", "/v1/requests/finish", &body, nullptr, {.Idempotent = true});
      !sent) {
    return Fail(
        Errorf("control: finish backup requests: {}", Explain(checkHeld(run, sent.error()))));
  }
  return Ok();
}

Status Linked::complete(const Context& ctx, const std::shared_ptr<RunState>& run,
                        std::chrono::nanoseconds budget, const Completion& completion) {
  run->Completing = true;
  if (run->Refused) {
    return Fail(Errorf("control: record the completion of run {}: {}", run->ID, ErrNoLongerHeld));
  }
  JSON body = {{"summary",
                {{"total", completion.Summary.Total},
                 {"successful", completion.Summary.Successful},
                 {"failed", completion.Summary.Failed},
                 {"skipped", completion.Summary.Skipped}}},
               {"duration_ms", completion.DurationMS},
               {"error", completion.Error ? JSON(*completion.Error) : JSON(nullptr)}};
  if (!completion.Telemetry.empty()) body["telemetry"] = JSON::parse(completion.Telemetry);
  if (!completion.Agent.empty()) body["agent"] = JSON::parse(completion.Agent);
  if (const Status sent = client_->Send(ctx, "POST", RunPath(run->ID, "complete"), &body, nullptr,
                                        {.Idempotent = true, .Budget = budget});
      !sent) {
    return Fail(Errorf("control: record the completion of run {}: {}", run->ID,
                       Explain(checkHeld(run, sent.error()))));
  }
  return Ok();
}

Result<int64_t> Linked::PendingRequests(const Context& ctx) {
  STW_ASSIGN_OR_RETURN(const Schedule schedule, GetSchedule(ctx));
  return schedule.PendingRequests;
}

Result<Schedule> Linked::GetSchedule(const Context& ctx) {
  const auto kept = keptSchedule();
  JSON answer;
  auto read = client_->GetConditional(ctx, "/v1/schedule", kept ? kept->second : "", &answer,
                                      {.Idempotent = true});
  if (!read) return Fail(Errorf("control: read the schedule: {}", Explain(read.error())));
  if (read->NotModified && kept) return kept->first;
  auto decoded = DecodeSchedule(answer);
  if (!decoded) {
    return Fail(Errorf("control: read the schedule: {}: {}", controlclient::ErrUnexpectedAnswer,
                       decoded.error()));
  }
  const Schedule& schedule = *decoded;
  if (schedule.PendingRequests < 0) {
    return Fail(Errorf("control: read the schedule: {}: negative pending_requests",
                       controlclient::ErrUnexpectedAnswer));
  }
  keepSchedule(EncodeSchedule(schedule), read->ETag);
  return schedule;
}

std::optional<std::pair<Schedule, std::string>> Linked::keptSchedule() const {
  if (opts_.ScheduleFile.empty()) return std::nullopt;
  const std::string& path = opts_.ScheduleFile;
  const auto unusable = [&](const stw::Error& why) {
    log_.Warn(
        "Linked: the kept schedule cannot be used; asking the control plane for a whole answer",
        {{"file", path}, {"error", why}});
    return std::nullopt;
  };
  auto fd = files::Open(path, O_RDONLY);
  if (!fd) {
    if (Is(fd.error(), ErrNotExist)) return std::nullopt;
    return unusable(fd.error());
  }
  auto text = files::ReadAll(fd->get(), path);
  if (!text) return unusable(text.error());
  const JSON kept = JSON::parse(*text, nullptr, false);
  if (!kept.is_object()) return unusable(Errorf("not a JSON object"));
  if (Text(kept, "link") != opts_.ScheduleKey) return std::nullopt;
  JSON kept_schedule;
  jsonfields::OrderedReader(kept, jsonfields::Mode::kLenient).Read("schedule", kept_schedule);
  auto decoded = DecodeSchedule(kept_schedule);
  if (!decoded) return unusable(decoded.error());
  const Schedule& schedule = *decoded;
  const std::string etag = Text(kept, "etag");
  if (etag.empty() || schedule.PendingRequests < 0)
    return unusable(Errorf("no ETag, or a negative pending_requests"));
  return std::make_pair(schedule, etag);
}

void Linked::keepSchedule(const JSON& answer, const std::string& etag) const {
  if (opts_.ScheduleFile.empty() || etag.empty()) return;
  const JSON kept = {{"link", opts_.ScheduleKey}, {"etag", etag}, {"schedule", answer}};
  if (auto written = files::ReplaceFile(opts_.ScheduleFile, controlclient::Marshal(kept));
      !written) {
    log_.Warn("Linked: could not keep the schedule; the next check asks for a whole answer",
              {{"file", opts_.ScheduleFile}, {"error", written.error()}});
  }
}

Lease::Lease(Linked& l, std::shared_ptr<RunState> run, std::string holder, LeaseOptions opts,
             TimePoint renewed_at)
    : l_(l),
      run_(std::move(run)),
      holder_(std::move(holder)),
      opts_(std::move(opts)),
      renewed_at_(renewed_at) {}

Lease::~Lease() {
  StopHeartbeat stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
  }
  if (stop) stop();
}

void Lease::Keep(Lost lost) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  stop_ = StartHeartbeat(
      opts_, renewed_at_, [this](const Context& ctx) { return renew(ctx); }, std::move(lost));
}

Result<bool> Lease::renew(const Context& ctx) {
  if (run_->Completing) return true;
  if (run_->Refused) return false;
  const JSON body = JSON::object();
  const Status sent = l_.client_->Send(ctx, "POST", RunPath(run_->ID, "heartbeat"), &body, nullptr,
                                       {.Idempotent = true});
  if (sent) return true;
  if (const auto* e = As<controlclient::Error>(sent.error())) {
    if (e->Status == 401 || e->Status == 403 || e->Status == 404) {
      return Fail(Errorf("{}: {}", ErrRenewalRefused, Explain(sent.error())));
    }
    if (e->Status == 409) {
      l_.lose(run_, sent.error().Message());
      return false;
    }
  }
  return Fail(sent.error());
}

Status Lease::Release(const Context& ctx) {
  StopHeartbeat stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
  }
  if (stop) stop();
  if (run_->Completing || run_->Refused) return Ok();
  Completion ended;
  ended.Error = kEndedWithoutCompletion;
  if (auto recorded = l_.complete(ctx, run_, 0ns, ended);
      !recorded && !Is(recorded.error(), ErrNoLongerHeld)) {
    return recorded;
  }
  return Ok();
}

}  // namespace stw::coordination
