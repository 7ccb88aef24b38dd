/*
 * Decides which control plane, if any, this machine reports to, from the configured address and
 * the agent tokens in the credential store. A link is a store entry whose key is a fixed prefix
 * followed by the address, so listing the keys is enough to list the links. findLink prefers the
 * configured address and falls back to the single stored link. An empty optional means local-only
 * mode, while an error means the choice could not be made.
 */
#include "services/stowline-worker/internal/app/links.h"

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "services/stowline-worker/internal/app/command.h"
#include "services/stowline-worker/internal/controlplane/address.h"

namespace stw::app {
namespace {

constexpr std::string_view kAgentPrefix = "agent:";

}  // namespace

Result<std::vector<std::string>> storedLinks(const credentials::Store& store) {
  STW_ASSIGN_OR_RETURN(const auto infos, store.List());
  std::vector<std::string> links;
  for (const auto& info : infos) {
    // Other logins share the store, so keys without the prefix are skipped: "agent:" followed by
    // an address yields just the address.
    if (info.Key.starts_with(kAgentPrefix)) links.push_back(info.Key.substr(kAgentPrefix.size()));
  }
  return links;
}

Result<std::string> controlPlaneFlag(std::string_view value, const config::Auth& cfg) {
  // A blank flag counts as not given and leaves the configured address in force.
  if (text::TrimSpace(value).empty()) return cfg.ControlPlaneURL;
  auto address = controlplane::ParseURL(value);
  if (!address) return Fail(Errorf("{}: --control-plane: {}", ErrUsage, address.error().Message()));
  return address;
}

Result<std::optional<agentLink>> findLink(const config::Config& configuration,
                                          const logging::Logger& log) {
  const std::string& configured = configuration.ControlPlaneURL;
  auto dir = config::Dir();
  if (!dir) {
    // Without a directory no token can be read. That is an error only when an address was asked
    // for; otherwise the machine is simply not linked.
    if (!configured.empty()) {
      return Fail(
          Errorf("STW_CONTROL_PLANE_URL is set, but the stored agent token cannot be found: {}",
                 dir.error()));
    }
    return std::optional<agentLink>();
  }
  auto store = std::make_shared<credentials::Store>(credentials::Store::Open(*dir));
  // The link shares ownership of the store, so it stays usable after this function returns.
  const auto link_to = [&store](const std::string& url) {
    return std::optional<agentLink>(agentLink{url, std::string(kAgentPrefix) + url, store});
  };
  if (!configured.empty()) {
    // The lookup uses the exact key, so the configured address must be spelled as it was when the
    // link was stored.
    auto found = store->Lookup(std::string(kAgentPrefix) + configured);
    if (found) return link_to(configured);
    // Only a missing entry means not linked. Any other failure is returned, so an unreadable store
    // does not pass for local-only mode.
    if (!Is(found.error(), credentials::ErrNothingStored)) return Fail(found.error());
    log.Warn(
        "STW_CONTROL_PLANE_URL is set, but this machine is not linked to it: running in local-only mode (link it with 'stowline-worker link')",
        {{"control_plane", configured}});
    return std::optional<agentLink>();
  }
  STW_ASSIGN_OR_RETURN(const auto links, storedLinks(*store));
  if (links.empty()) return std::optional<agentLink>();
  // With several links and no configured address there is no basis for choosing, so the error
  // lists them all, as in "A and B".
  if (links.size() > 1) {
    return Fail(
        Errorf("this machine is linked to {}; set STW_CONTROL_PLANE_URL to the one to report to",
               fmt::format("{}", fmt::join(links, " and "))));
  }
  return link_to(links.front());
}

}  // namespace stw::app
