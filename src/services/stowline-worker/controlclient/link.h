// The device flow that links a machine to an account on a control plane.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "services/stowline-worker/controlclient/client.h"

namespace stw::controlclient {

// Agent tokens begin with this prefix, then 43 characters of the URL-safe
// Base64 alphabet; personal tokens, of another kind, with kPersonalTokenPrefix.
inline constexpr std::string_view kAgentTokenPrefix = "stwagnt_";
inline constexpr std::string_view kPersonalTokenPrefix = "stwpers_";

struct LinkStart {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;  // empty when the control plane sent none usable
  int64_t ExpiresIn = 0;                // seconds
  int64_t Interval = 0;                 // seconds
};

struct Link {
  std::string AgentToken;
  int64_t AgentID = 0;
  int64_t AccountID = 0;
  std::string AccountLogin;
  std::string ControlPlane;  // the address under which the control plane names itself
};

// Whether token has the agent-token form.
bool IsAgentToken(std::string_view token);

// Asks the control plane for a device code; its answer is checked before
// anything of it is shown.
Result<LinkStart> StartLink(const Context& ctx, const Client& client, std::string_view name,
                            std::string_view hostname, std::string_view version);

// Polls until the link is approved. sleep (optional) waits between polls;
// on_full (optional) is told once when the account has no room for another
// agent.
Result<Link> WaitForLink(
    const Context& ctx, const Client& client, const LinkStart& start,
    const std::function<Status(const Context&, std::chrono::nanoseconds)>& sleep = nullptr,
    const std::function<void(const std::string&)>& on_full = nullptr);

}  // namespace stw::controlclient
