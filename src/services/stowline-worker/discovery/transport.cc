/*
 * Decides the address and credentials a repository is cloned with, and derives the entry of a wiki
 * from that of its repository. CloneAddress picks SSH, plain or token-bearing HTTP from the mode,
 * the repository's privacy and its token; both SSH routes pass through RewriteSSHHost, which can
 * swap in another host.
 */
#include "services/stowline-worker/settings/transport.h"

#include "platform/url/url.h"
#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/settings/wiki.h"

namespace stw::discovery {
namespace {

Result<CloneSpec> SSHSpec(const Repo& repo, std::string_view host) {
  if (repo.SSHURL.empty()) return Fail(Errorf("{}: the listing has no ssh_url", repo.FullName));
  auto rewritten = RewriteSSHHost(repo.SSHURL, host);
  if (!rewritten) return Fail(Errorf("{}: {}", repo.FullName, rewritten.error()));
  return CloneSpec{*rewritten, {}, {}};
}

// The wiki's address beside a repository's clone address.
std::string WikiAddress(std::string_view address) {
  // Stays empty so that CloneAddress and SSHSpec still report a missing address instead of cloning
  // from a bare suffix.
  if (address.empty()) return "";
  std::string out(address);
  if (out.ends_with(".git")) out.resize(out.size() - 4);
  return out + std::string(settings::kWikiSuffix) + ".git";
}

}  // namespace

Repo WikiOf(const Repo& repo) {
  // The copy keeps Private and Token, so a wiki is cloned with the same access as its repository;
  // the fields reset below describe the repository alone.
  Repo wiki = repo;
  const std::string suffix(settings::kWikiSuffix);
  wiki.ID = 0;
  wiki.FullName += suffix;
  wiki.Name += suffix;
  wiki.CloneURL = WikiAddress(repo.CloneURL);
  wiki.SSHURL = WikiAddress(repo.SSHURL);
  wiki.HTMLURL = repo.HTMLURL.empty() ? "" : repo.HTMLURL + "/wiki";
  wiki.PushedAt.reset();
  wiki.Size = 0;
  wiki.HasWiki = false;
  return wiki;
}

Result<std::string> RewriteSSHHost(std::string_view ssh_url, std::string_view host) {
  if (host.empty()) return std::string(ssh_url);
  if (ssh_url.find("://") == std::string_view::npos) {
    const size_t colon = ssh_url.find(':');
    if (colon == std::string_view::npos) return Fail(Errorf("ssh_url has no host"));
    const size_t at = ssh_url.substr(0, colon).find('@');
    const std::string_view user = at == std::string_view::npos ? "" : ssh_url.substr(0, at + 1);
    return std::string(user) + std::string(host) + std::string(ssh_url.substr(colon));
  }
  auto parsed = url::Parse(ssh_url);
  if (!parsed) return Fail(Errorf("invalid ssh_url: {}", parsed.error()));
  parsed->host = host;
  return parsed->String();
}

Result<CloneSpec> Transport::CloneAddress(const Context& ctx, const Repo& repo) const {
  if (Mode == settings::kTransportSSH) return SSHSpec(repo, SSHHost);
  if (repo.CloneURL.empty()) return Fail(Errorf("{}: the listing has no clone_url", repo.FullName));
  if (!repo.Private) return CloneSpec{repo.CloneURL, {}, {}};
  std::string token;
  if (repo.Token) {
    auto got = repo.Token(ctx);
    // A failing token source ends the call even in auto mode; only an empty token falls back to
    // SSH.
    if (!got) return Fail(Errorf("{}: get token: {}", repo.FullName, got.error()));
    token = *got;
  }
  if (token.empty()) {
    if (Mode == settings::kTransportAuto) return SSHSpec(repo, SSHHost);
    return Fail(
        Errorf("{} is private and its listing has no token; set a token or GIT_TRANSPORT=ssh",
               repo.FullName));
  }
  auto parsed = url::Parse(repo.CloneURL);
  if (!parsed) return Fail(Errorf("{}: invalid clone_url: {}", repo.FullName, parsed.error()));
  // Other schemes take no HTTP header, so their address is returned without the token.
  if (parsed->scheme != "https" && parsed->scheme != "http")
    return CloneSpec{repo.CloneURL, {}, {}};
  // The token travels only in git's configuration, never in the address.
  const std::string address = parsed->scheme + "://" + parsed->host + "/";
  return CloneSpec{repo.CloneURL, {gitexec::BasicAuthHeader(address, token)}, {token}};
}

}  // namespace stw::discovery
