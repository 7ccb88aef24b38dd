/*
 * Turns stored agent tokens and the configured address into the link a run reports to, and that
 * link into a coordinator. findLink picks the link, newLinked reads its token and builds the
 * client through controlPlaneClient, and printLinkStatus describes the same stored logins to the
 * operator. Everything rests on the key format, the agent prefix followed by the address, so an
 * address must be spelled exactly as it was when the link was stored. Having no link is a normal
 * result that means local-only mode, whereas a store that cannot be read is an error.
 */
#include "services/stowline-worker/commands/links.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <filesystem>

#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/command.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/commands/version.h"
#include "services/stowline-worker/controladdress/address.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/sink_kind.h"

namespace stw::commands {
using credentials::kAgentPrefix;

Result<std::vector<std::string>> storedLinks(const credentials::Store& store) {
  STW_ASSIGN_OR_RETURN(const auto infos, store.List());
  std::vector<std::string> links;
  for (const auto& info : infos) {
    if (info.Key.starts_with(kAgentPrefix)) links.push_back(info.Key.substr(kAgentPrefix.size()));
  }
  return links;
}

Result<std::string> controlPlaneFlag(std::string_view value, const config::Auth& cfg) {
  // The configured address is returned as it is, without being parsed again here.
  if (text::TrimSpace(value).empty()) return cfg.ControlPlaneURL;
  auto address = controladdress::ParseURL(value);
  if (!address)
    return Fail(Errorf("{}: --control-plane: {}", cli::ErrUsage, address.error().Message()));
  return address;
}

// A configured address decides alone, even when other links are stored. Without one, a single
// stored link is used, none means local-only mode, and several are an error, because the choice
// would be a guess.
Result<std::optional<AgentLink>> findLink(const config::Config& configuration,
                                          const logging::Logger& log) {
  const std::string& configured = configuration.ControlPlaneURL;
  auto dir = config::Dir();
  // Without a configuration directory no token can be looked up. That is an error only if the
  // operator asked for a control plane; otherwise the run is local-only.
  if (!dir) {
    if (!configured.empty()) {
      return Fail(
          Errorf("STW_CONTROL_PLANE_URL is set, but the stored agent token cannot be found: {}",
                 dir.error()));
    }
    return std::optional<AgentLink>();
  }
  auto store = std::make_shared<credentials::Store>(credentials::Store::Open(*dir));
  // Each link takes a share of the store, which therefore outlives this function and is there for
  // newLinked to read the token.
  const auto link_to = [&store](const std::string& url) {
    return std::optional<AgentLink>(AgentLink{url, credentials::AgentKey(url), store});
  };
  if (!configured.empty()) {
    auto found = store->Lookup(credentials::AgentKey(configured));
    if (found) return link_to(configured);
    // Only a missing entry falls through to local-only mode. Any other lookup error stops here, so
    // that an unreadable store is not taken for an unlinked machine.
    if (!Is(found.error(), credentials::ErrNothingStored)) return Fail(found.error());
    log.Warn(
        "STW_CONTROL_PLANE_URL is set, but this machine is not linked to it: running in local-only mode (link it with 'stowline-worker link')",
        {{"control_plane", configured}});
    return std::optional<AgentLink>();
  }
  STW_ASSIGN_OR_RETURN(const auto links, storedLinks(*store));
  if (links.empty()) return std::optional<AgentLink>();
  if (links.size() > 1) {
    return Fail(
        Errorf("this machine is linked to {}; set STW_CONTROL_PLANE_URL to the one to report to",
               fmt::format("{}", fmt::join(links, " and "))));
  }
  return link_to(links.front());
}

Result<std::shared_ptr<const controlclient::Client>> controlPlaneClient(std::string address,
                                                                        std::string token) {
  controlclient::ClientOptions options;
  options.Address = std::move(address);
  options.Token = std::move(token);
  options.UserAgent = std::string(cli::kProgramName) + "/" + ShortVersion();
  return controlclient::Client::New(std::move(options));
}

Result<std::unique_ptr<coordination::Linked>> newLinked(const Context& ctx, const AgentLink& link,
                                                        const config::Config& configuration,
                                                        const logging::Logger& log) {
  auto agent = link.store->Get(ctx, link.key);
  if (!agent) return Fail(Errorf("read the agent token of {}: {}", link.url, agent.error()));
  // The key alone does not prove what was stored under it, so the kind and the token are checked
  // before a client is built.
  if (agent->Kind != credentials::kKindAgent || agent->AccessToken.empty()) {
    return Fail(Errorf(
        "the stored login {} is not an agent token; run 'stowline-worker link' again", link.key));
  }
  STW_ASSIGN_OR_RETURN(auto client, controlPlaneClient(link.url, agent->AccessToken));

  coordination::LinkedOptions options;
  options.Version = ShortVersion();
  options.Host = Hostname();
  options.Sink = std::string(settings::SinkName(configuration.Sink));
  // The schedule lies beside the database: "state/app.db" gives "state/schedule.json".
  options.ScheduleFile =
      (std::filesystem::path(configuration.DBPath).parent_path() / "schedule.json").string();
  // A new link (another creation time) or another control plane never
  // reuses a kept schedule.
  const std::string created =
      agent->CreatedAt ? text::FormatRFC3339(*agent->CreatedAt, text::Zone::kUTC) : "";
  // Missing parts stay as empty fields between the blanks, so a link without a creation time or
  // note gives the address followed by two blanks.
  options.ScheduleKey = fmt::format("{} {} {}", link.url, created, agent->Note);
  options.Log = log;
  log.Info("Linked mode: the control plane coordinates and records this run",
           {{"control_plane", link.url}, {"account", agent->Login}});
  return std::make_unique<coordination::Linked>(std::move(client), options);
}

void printLinkStatus(std::ostream& w, const config::Auth& cfg,
                     const std::vector<credentials::Info>& infos) {
  // These pointers lead into infos, which must stay unchanged while they are in use.
  std::vector<const credentials::Info*> links;
  for (const auto& info : infos) {
    if (info.Key.starts_with(kAgentPrefix)) links.push_back(&info);
  }
  std::string address = cfg.ControlPlaneURL;
  // With several links and no configured address, address stays empty, nothing matches below and
  // the not-linked line is printed.
  if (address.empty() && links.size() == 1)
    address = links.front()->Key.substr(kAgentPrefix.size());
  const auto found = std::find_if(links.begin(), links.end(), [&](const credentials::Info* info) {
    return !address.empty() && info->Key == credentials::AgentKey(address);
  });
  if (found == links.end()) {
    fmt::print(w,
               "Runs: not linked to a control plane, so they run in local-only mode (link with "
               "'stowline-worker link --control-plane URL').\n");
    return;
  }
  const credentials::Info& link = **found;
  const std::string store(credentials::BackendName(link.Store));
  // A note comes before the store's name, as in "agent 7 (laptop) of account 3, file"; without one
  // the store's name stands alone.
  const std::string where = link.Note.empty() ? store : link.Note + ", " + store;
  fmt::print(w, "Runs: linked to {} as {} ({}).\n", address,
             link.Login.empty() ? "an unknown account" : link.Login, where);
}

}  // namespace stw::commands
