/*
 * Turns a git remote into an owner and a name, then looks up whether that repository is public or
 * private. DestinationVisibility parses the remote first, builds the list of tokens to try and
 * hands it to GetWithEachToken, whose answer or collected failures decide the result. A lookup
 * without an answer comes back as an error, not as kUnknown.
 */
#include <algorithm>

#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"
#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/discovery/each_token.h"

namespace stw::discovery {

// Both address forms are reduced to a path: git@host:owner/name.git is cut after its first colon,
// loses .git and splits into owner and name. More or fewer than two parts, or an empty one, gives
// nullopt.
std::optional<GitHubRemote> ParseGitHubRemote(std::string_view remote) {
  remote = text::TrimSpace(remote);
  if (remote.empty()) return std::nullopt;
  std::string path;
  if (remote.find("://") != std::string_view::npos) {
    auto parsed = url::Parse(remote);
    if (!parsed) return std::nullopt;
    path = parsed->path;
  } else {
    const size_t colon = remote.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    path = remote.substr(colon + 1);
  }
  std::string_view p = text::TrimSpace(path);
  if (p.ends_with(".git")) p.remove_suffix(4);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const auto parts = text::Split(p, '/');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return GitHubRemote{parts[0], parts[1]};
}

std::string_view String(Visibility visibility) {
  switch (visibility) {
    case Visibility::kPublic:
      return "public";
    case Visibility::kPrivate:
      return "private";
    case Visibility::kUnknown:
      break;
  }
  return "unknown";
}

Result<Visibility> DestinationVisibility(const Context& ctx, std::string_view api_url,
                                         const std::shared_ptr<http::Client>& http_client,
                                         std::string_view remote,
                                         const std::vector<std::string>& tokens) {
  const auto shape = ParseGitHubRemote(remote);
  // A remote can carry credentials, so it is redacted before it enters the error text.
  if (!shape)
    return Fail(
        Errorf("{} is not a recognizable GitHub remote", text::Quote(url::RedactText(remote))));
  std::vector<std::string> order;
  for (const auto& token : tokens) {
    // Empty tokens are left out so that the only anonymous entry is the one added last.
    if (!token.empty()) order.push_back(token);
  }
  order.emplace_back();  // anonymous, last
  EachTokenAnswer answer =
      GetWithEachToken(ctx, std::string(api_url), http_client, shape->owner, shape->name, order);
  if (answer.found) return answer.found->Private ? Visibility::kPrivate : Visibility::kPublic;
  return Fail(
      Errorf("look up {}/{}: {}", shape->owner, shape->name, Join(std::move(answer.failures))));
}

}  // namespace stw::discovery
