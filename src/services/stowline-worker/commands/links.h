// How the program finds and uses a stored link to a control plane: the
// agent token kept under "agent:" and the control plane's address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/logging.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/controlclient/client.h"
#include "services/stowline-worker/coordination/linked.h"
#include "services/stowline-worker/credentials/store.h"

namespace stw::commands {

struct AgentLink {
  std::string url;  // the normalised control-plane address
  std::string key;  // "agent:" + url
  std::shared_ptr<credentials::Store> store;
};

// The addresses of every stored link, in the store's order.
Result<std::vector<std::string>> storedLinks(const credentials::Store& store);

// The address of a --control-plane value (checked), or, when it is blank,
// the configured one (possibly empty).
Result<std::string> controlPlaneFlag(std::string_view value, const config::Auth& cfg);

// The link a run reports to, or none (local-only mode).
Result<std::optional<AgentLink>> findLink(const config::Config& configuration,
                                          const logging::Logger& log);

// A client of the control plane at address, with token (empty while
// linking).
Result<std::shared_ptr<const controlclient::Client>> controlPlaneClient(std::string address,
                                                                        std::string token);

// The coordinator of a run on the linked machine.
Result<std::unique_ptr<coordination::Linked>> newLinked(const Context& ctx, const AgentLink& link,
                                                        const config::Config& configuration,
                                                        const logging::Logger& log);

// The link line of auth status, from every stored login.
void printLinkStatus(std::ostream& w, const config::Auth& cfg,
                     const std::vector<credentials::Info>& infos);

}  // namespace stw::commands
