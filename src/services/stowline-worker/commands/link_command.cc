#include "services/stowline-worker/commands/link_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/text/printable.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/links.h"
#include "services/stowline-worker/commands/login_env.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/commands/version.h"
#include "services/stowline-worker/controladdress/address.h"
#include "services/stowline-worker/controlclient/link.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::commands {
namespace {

constexpr size_t kMaxAgentName = 100;

struct LinkFlags {
  std::string controlPlane;
  std::string name;
  bool noBrowser = false;
  std::string store;
};

// The agent's name: the flag, or this machine's host name.
Result<std::string> agentName(std::string_view flag) {
  std::string name(text::TrimSpace(flag));
  if (name.empty()) name = Hostname();
  if (name.size() > kMaxAgentName || text::Printable(name, kMaxAgentName) != name) {
    return Fail(
        Errorf("{}: --name must be at most {} printable characters", cli::ErrUsage, kMaxAgentName));
  }
  return name;
}

Result<std::string> linkAddress(std::string_view flag, const config::Auth& cfg) {
  STW_ASSIGN_OR_RETURN(std::string address, controlPlaneFlag(flag, cfg));
  if (address.empty()) {
    return Fail(Errorf(
        "{}: link needs the control plane: pass --control-plane URL or set STW_CONTROL_PLANE_URL",
        cli::ErrUsage));
  }
  return address;
}

// Where runs report from now on, and what the operator may still want to
// set.
void settingsAdvice(std::ostream& w, const config::Auth& cfg, const std::string& address) {
  const config::Settings settings = config::SettingsFile();
  if (cfg.ControlPlaneURL == address) return;
  if (!cfg.ControlPlaneURL.empty()) {
    cli::Say(w, cli::Tag::kWarn,
             "STW_CONTROL_PLANE_URL names {}: runs report there, not to {}, until you change it.",
             cfg.ControlPlaneURL, address);
  } else if (settings.source_tree) {
    cli::Say(
        w, cli::Tag::kInfo,
        "Runs now report to {}. Run 'make update', so the schedule checks hourly and backs up at the account's slot and when a run is requested; set STW_CONTROL_PLANE_URL={} in {} to keep reporting there if you link another control plane.",
        address, address, settings.Name());
  } else {
    cli::Say(
        w, cli::Tag::kInfo,
        "Runs now report to {}. Nothing else is needed: from its next check, the hourly job backs up at the account's slot and when a run is requested. If you link another control plane later, set STW_CONTROL_PLANE_URL={} in {} to keep reporting to this one.",
        address, address, settings.Name());
  }
}

}  // namespace

int64_t linkCodeMinutes(int64_t expires_in) {
  if (expires_in <= 0) return 10;
  return std::max<int64_t>(1, expires_in / 60);
}

Status LinkCommand(const Context& ctx, const Streams& streams, const Args& args) {
  LinkFlags flags;
  auto set = NewFlagSet(
      streams, "link", "[flags]",
      "Link this machine to your account on a backup control plane (the backup API) through a\ndevice flow, and store the agent token. Runs then take the control plane's lease, follow its\nschedule, serve its backup requests and report to it.");
  set->String(
      "control-plane", &flags.controlPlane, "",
      "the backup API's `URL` (default: STW_CONTROL_PLANE_URL); https, or http only to localhost");
  set->String("name", &flags.name, "",
              "the agent's `name` in the dashboard (default: this machine's host name)");
  set->Bool("no-browser", &flags.noBrowser, false,
            "do not open a browser; only print the address and the code");
  StoreFlag(*set, &flags.store);
  STW_TRY(Parse(*set, args));

  STW_ASSIGN_OR_RETURN(const credentials::Mode mode, StoreMode(flags.store));
  STW_ASSIGN_OR_RETURN(const std::string name, agentName(flags.name));
  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  STW_ASSIGN_OR_RETURN(const std::string address, linkAddress(flags.controlPlane, env.cfg));
  // No agent is approved, and its slot taken, for a token that cannot be kept.
  STW_TRY(env.store.CheckWritable(ctx, mode));

  auto [bounded, cancel] = WithTimeout(ctx, settings::kConfirmationTime);
  STW_ASSIGN_OR_RETURN(auto client, controlPlaneClient(address, ""));
  auto start = controlclient::StartLink(bounded, *client, name, Hostname(), ShortVersion());
  if (!start) return Fail(Errorf("start linking with {}: {}", address, start.error()));

  std::ostream& w = streams.err;
  cli::Say(w, cli::Tag::kInfo, "Linking this machine as {} to {}.", text::Quote(name), address);
  cli::Say(w, cli::Tag::kInfo, "Open {} and enter the code {} (it expires in {} minutes).",
           start->VerificationURI, start->UserCode, linkCodeMinutes(start->ExpiresIn));
  if (!start->VerificationURIComplete.empty())
    cli::Say(w, cli::Tag::kInfo, "Or open {}, which has the code filled in.",
             start->VerificationURIComplete);
  if (!flags.noBrowser && env.cfg.Display) {
    const std::string& page = start->VerificationURIComplete.empty()
                                  ? start->VerificationURI
                                  : start->VerificationURIComplete;
    if (Status opened = PageOpener()(page); !opened) {
      cli::Say(w, cli::Tag::kWarn, "Could not open a browser ({}); open the address yourself.",
               opened.error().Message());
    }
  }
  cli::Say(w, cli::Tag::kInfo, "Waiting for the approval in the dashboard...");
  STW_ASSIGN_OR_RETURN(
      const controlclient::Link link,
      controlclient::WaitForLink(bounded, *client, *start, nullptr, [&w](const std::string& message) {
        cli::Say(
            w, cli::Tag::kWarn,
            "Approved, but {}. This machine keeps waiting and links as soon as an agent is revoked, until the code expires.",
            message.empty() ? "the account has no room for another agent" : message);
      }));

  credentials::Credential agent;
  agent.Kind = std::string(credentials::kKindAgent);
  agent.AccessToken = link.AgentToken;
  agent.Login = link.AccountLogin;
  agent.CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  agent.Note = fmt::format("agent {} ({}) of account {}", link.AgentID, name, link.AccountID);
  const std::string key = credentials::AgentKey(address);
  STW_ASSIGN_OR_RETURN(const credentials::Saved saved, env.store.Save(ctx, key, agent, mode));

  cli::Say(
      w, cli::Tag::kSuccess, "Linked this machine to {} as agent {} ({}).", address,
      text::Quote(name),
      link.AccountLogin.empty() ? fmt::format("account {}", link.AccountID) : link.AccountLogin);
  reportStore(w, env, key, saved.Store, saved.Fallback);
  if (auto named = controladdress::ParseURL(link.ControlPlane); named && *named != address) {
    cli::Say(
        w, cli::Tag::kInfo,
        "The control plane names its public address {}; if this machine should report there, link again with --control-plane {}.",
        *named, *named);
  }
  settingsAdvice(w, env.cfg, address);
  return Ok();
}

Status UnlinkCommand(const Context& ctx, const Streams& streams, const Args& args) {
  std::string flag;
  auto set = NewFlagSet(
      streams, "unlink", "[--control-plane URL]",
      "Remove the stored agent token of a control plane (default: STW_CONTROL_PLANE_URL, or the only one\nlinked); runs go back to local-only mode. Revoke the agent in the dashboard as well.");
  set->String("control-plane", &flag, "", "the backup API's `URL` to unlink from");
  STW_TRY(Parse(*set, args));
  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  STW_ASSIGN_OR_RETURN(std::string address, controlPlaneFlag(flag, env.cfg));

  std::ostream& w = streams.err;
  if (address.empty()) {
    STW_ASSIGN_OR_RETURN(const auto links, storedLinks(env.store));
    if (links.empty()) {
      cli::Say(w, cli::Tag::kInfo, "This machine is not linked to a control plane.");
      return Ok();
    }
    if (links.size() > 1) {
      return Fail(Errorf("{}: this machine is linked to {}; pass --control-plane to choose one",
                         cli::ErrUsage, fmt::format("{}", fmt::join(links, " and "))));
    }
    address = links.front();
  }
  auto [deleted, err] = env.store.Delete(ctx, credentials::AgentKey(address));
  if (err) return Fail(err);
  if (!deleted) {
    cli::Say(w, cli::Tag::kInfo, "This machine is not linked to {}.", address);
    return Ok();
  }
  cli::Say(w, cli::Tag::kSuccess, "Removed the link to {}: this machine no longer reports there.",
           address);
  cli::Say(
      w, cli::Tag::kInfo,
      "The agent token stays valid until you revoke the agent in the dashboard (Settings, Agents).");
  if (env.cfg.ControlPlaneURL == address) {
    cli::Say(
        w, cli::Tag::kWarn,
        "STW_CONTROL_PLANE_URL is still set to {} (in the environment or {}): {}; remove STW_CONTROL_PLANE_URL or link again.",
        address, config::SettingsFile().Name(),
        "runs warn that this machine is not linked to it and go on in local-only mode");
  }
  return Ok();
}

}  // namespace stw::commands
