/*
 * Plays the server side of the device flow: one call opens a pending link and hands out its two
 * codes, and the other is polled with the device code until the link is denied, expires or yields
 * an agent token. Approval comes from elsewhere, by changing the link's stage in the shared state,
 * whose mutex the caller already holds.
 */
#include "platform/crypto/crypto.h"
#include "tools/fakecontrol/state.h"

namespace stw::fakecontrol {

bool HandleLinking(FakeControl::State& s, const std::string& url, const httplib::Request& req,
                   const json& body, httplib::Response& res) {
  if (req.method == "POST" && req.path == "/v1/agent/link") {
    const std::string device = crypto::RandomHex(16);
    const std::string user = "ABCD-" + std::to_string(1000 + s.links.size());
    s.links[device] = {user,
                       body.value("name", ""),
                       body.value("hostname", ""),
                       body.value("version", ""),
                       PendingLink::Stage::kPending,
                       Clock::now() + std::chrono::minutes(10)};
    return Send(res, 200,
                json{{"device_code", device},
                     {"user_code", user},
                     {"verification_uri", url + "/link"},
                     {"verification_uri_complete", url + "/link?code=" + user},
                     {"expires_in", 600},
                     {"interval", 1}});
  }
  if (req.method == "POST" && req.path == "/v1/agent/link/token") {
    const auto it = s.links.find(body.value("device_code", ""));
    // An unknown code and an expired one get the same answer, so a poll after the link was used up
    // or denied also reads as expired.
    if (it == s.links.end() || Clock::now() >= it->second.expires) {
      return Send(res, 400, json{{"error", "expired_token"}});
    }
    PendingLink& link = it->second;
    if (link.stage == PendingLink::Stage::kDenied) {
      s.links.erase(it);
      return Send(res, 400, json{{"error", "access_denied"}});
    }
    if (link.stage == PendingLink::Stage::kPending) {
      return Send(res, 400, json{{"error", "authorization_pending"}});
    }
    const auto live =
        std::count_if(s.agents.begin(), s.agents.end(), [](const Agent& a) { return !a.revoked; });
    // The limit is checked when the token is collected, not at approval. The link is kept on
    // refusal, so a later poll can still succeed once an agent is revoked, as long as the link has
    // not expired.
    if (live >= s.options.max_agents) {
      return Refuse(res, 409, "TOO_MANY_AGENTS",
                    "the account has " + std::to_string(live) + " of " +
                        std::to_string(s.options.max_agents) + " agents");
    }
    Agent agent{++s.next_id, NewAgentToken(), link.name, link.hostname, link.version, false};
    s.agents.push_back(agent);
    // The token is handed out once. The erase comes after the agent is built, because link refers
    // into the erased entry.
    s.links.erase(it);
    return Send(res, 200,
                json{{"agent_token", agent.token},
                     {"agent_id", agent.id},
                     {"account", {{"id", 1}, {"login", s.options.login}}},
                     {"control_plane", url}});
  }

  return false;
}

}  // namespace stw::fakecontrol
