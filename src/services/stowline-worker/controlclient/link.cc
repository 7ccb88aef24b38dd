#include "services/stowline-worker/controlclient/link.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/text/printable.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"

namespace stw::controlclient {
namespace {

using namespace std::chrono_literals;

constexpr size_t kAgentTokenBody = 43;
constexpr size_t kMaxDeviceCode = 512;
constexpr size_t kMaxPageAddress = 2048;
constexpr auto kDefaultLinkLifetime = 10min;
constexpr auto kDefaultInterval = 5s;
constexpr auto kSlowDownStep = 5s;
constexpr int kMaxFailures = 3;

std::string Text(const JSON& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t Number(const JSON& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// An address that may be shown to a person as a page to open.
Status checkPage(const std::string& address) {
  if (address.empty() || address.size() > kMaxPageAddress ||
      address != text::Printable(address, kMaxPageAddress) ||
      address.find_first_of(" \t") != std::string::npos) {
    return Fail(Errorf("not a printable URL"));
  }
  auto parsed = url::Parse(address);
  if (!parsed || parsed->host.empty() || parsed->user.has_value()) {
    return Fail(Errorf("not an absolute URL"));
  }
  const std::string host = text::ToLower(parsed->Hostname());
  if (parsed->scheme == "https" ||
      (parsed->scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "::1"))) {
    return Ok();
  }
  return Fail(Errorf("not https"));
}

}  // namespace

bool IsAgentToken(std::string_view token) {
  if (!token.starts_with(kAgentTokenPrefix)) return false;
  token.remove_prefix(kAgentTokenPrefix.size());
  return token.size() == kAgentTokenBody && std::all_of(token.begin(), token.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

Result<LinkStart> StartLink(const Context& ctx, const Client& client, std::string_view name,
                            std::string_view hostname, std::string_view version) {
  const JSON body = {{"hostname", hostname}, {"name", name}, {"version", version}};
  JSON answer;
  STW_TRY(client.Send(ctx, "POST", "/v1/agent/link", &body, &answer, {}));
  if (!answer.is_object()) answer = JSON::object();
  LinkStart start;
  start.DeviceCode = Text(answer, "device_code");
  start.UserCode = Text(answer, "user_code");
  start.VerificationURI = Text(answer, "verification_uri");
  start.VerificationURIComplete = Text(answer, "verification_uri_complete");
  start.ExpiresIn = Number(answer, "expires_in");
  start.Interval = Number(answer, "interval");
  const bool device_ok =
      !start.DeviceCode.empty() && start.DeviceCode.size() <= kMaxDeviceCode &&
      std::all_of(start.DeviceCode.begin(), start.DeviceCode.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 33 && static_cast<unsigned char>(c) <= 126;
      });
  if (!device_ok)
    return Fail(Errorf("{}: the link answer has no valid device_code", ErrUnexpectedAnswer));
  if (!RE2::FullMatch(start.UserCode, R"([A-Z0-9]{2,12}(-[A-Z0-9]{2,12})?)")) {
    return Fail(Errorf("{}: the link answer has no valid user_code", ErrUnexpectedAnswer));
  }
  if (auto page = checkPage(start.VerificationURI); !page) {
    return Fail(Errorf("{}: verification_uri: {}", ErrUnexpectedAnswer, page.error().Message()));
  }
  if (!checkPage(start.VerificationURIComplete)) start.VerificationURIComplete.clear();
  return start;
}

Result<Link> WaitForLink(
    const Context& ctx, const Client& client, const LinkStart& start,
    const std::function<Status(const Context&, std::chrono::nanoseconds)>& sleep,
    const std::function<void(const std::string&)>& on_full) {
  const auto deadline = std::chrono::steady_clock::now() +
                        (start.ExpiresIn > 0 ? std::chrono::seconds(start.ExpiresIn)
                                             : std::chrono::nanoseconds(kDefaultLinkLifetime));
  std::chrono::nanoseconds interval =
      start.Interval > 0
          ? std::max<std::chrono::nanoseconds>(std::chrono::seconds(start.Interval), 1s)
          : std::chrono::nanoseconds(kDefaultInterval);
  bool full = false;
  int failures = 0;
  const auto expired = [&full] {
    return Fail(
        full
            ? Errorf(
                  "the account has no room for another agent: revoke one on Settings > Agents, then run link again")
            : Errorf("the link code expired before it was approved; run link again"));
  };
  const JSON body = {{"device_code", start.DeviceCode}};
  for (;;) {
    STW_TRY(sleep ? sleep(ctx, interval) : Sleep(ctx, interval));
    JSON answer;
    const Status sent = client.Send(ctx, "POST", "/v1/agent/link/token", &body, &answer, {});
    if (sent) {
      if (!answer.is_object()) answer = JSON::object();
      Link link;
      link.AgentToken = Text(answer, "agent_token");
      if (!IsAgentToken(link.AgentToken)) {
        return Fail(Errorf("{}: the approved link has no valid agent token", ErrUnexpectedAnswer));
      }
      link.AgentID = Number(answer, "agent_id");
      if (const auto account = answer.find("account");
          account != answer.end() && account->is_object()) {
        link.AccountID = Number(*account, "id");
        link.AccountLogin = text::Printable(Text(*account, "login"), 100);
      }
      link.ControlPlane = text::Printable(Text(answer, "control_plane"), kMaxPageAddress);
      return link;
    }
    if (stw::Error ended = ctx.Err()) return Fail(ended);
    const auto* e = As<Error>(sent.error());
    if (e != nullptr && e->Status == 429) {
      interval = std::max(interval + kSlowDownStep, e->RetryAfter);
      failures = 0;
    } else if (e != nullptr && e->Status == 409 && e->Code == "TOO_MANY_AGENTS") {
      if (!full && on_full) on_full(text::Printable(e->Message, 300));
      full = true;
      failures = 0;
    } else if (e != nullptr && e->Status < 500) {
      if (e->Code == "slow_down") {
        interval += kSlowDownStep;
        failures = 0;
      } else if (e->Code == "authorization_pending") {
        failures = 0;
      } else if (e->Code == "access_denied") {
        return Fail(Errorf("the link request was denied in the dashboard"));
      } else if (e->Code == "expired_token") {
        return expired();
      } else {
        return Fail(sent.error());
      }
    } else if (++failures == kMaxFailures) {
      return Fail(sent.error());
    }
    if (std::chrono::steady_clock::now() >= deadline) return expired();
  }
}

}  // namespace stw::controlclient
