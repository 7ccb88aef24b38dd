#include <algorithm>
#include <thread>

#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/discovery/each_token.h"

namespace stw::discovery {
namespace {

githubapi::TokenSource AsTokenSource(const TokenFunc& token) {
  if (!token) return [](const Context&) -> Result<std::string> { return std::string(); };
  return token;
}

using Listings = std::vector<Result<std::vector<githubapi::Repository>>>;

// A gist listing as repositories; a gist without an owner (none is, once
// listed with a token) has no name to be kept under and is left out.
Result<std::vector<githubapi::Repository>> ListGists(const Context& ctx, githubapi::Client& client,
                                                     std::string_view path) {
  STW_ASSIGN_OR_RETURN(const std::vector<githubapi::Gist> gists, client.ListGists(ctx, path));
  std::vector<githubapi::Repository> repos;
  repos.reserve(gists.size());
  for (const auto& gist : gists) {
    if (!gist.OwnerLogin.empty() && !gist.ID.empty()) repos.push_back(GistRepository(gist));
  }
  return repos;
}

// The listings merged by lower-cased name and sorted by it: the first
// occurrence keeps its fields; a later private one makes the entry private
// and lends its token. Records are ordered by where they are and moved once,
// into the result.
Result<std::vector<Repo>> Merge(const Context& ctx, const logging::Logger& log,
                                const std::vector<Source>& sources, Listings& listings) {
  struct Place {
    size_t source, index;
    auto operator<=>(const Place&) const = default;
  };
  std::vector<Place> order;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (size_t j = 0; j < listings[i]->size(); ++j) {
      if ((*listings[i])[j].FullName.empty()) {
        return Fail(
            Errorf("list {}: a repository without full_name in the response", sources[i].Name));
      }
      order.push_back({i, j});
    }
  }
  const auto at = [&listings](Place p) -> githubapi::Repository& {
    return (*listings[p.source])[p.index];
  };
  const auto compare = [&at](Place a, Place b) {
    return text::CompareFold(at(a).FullName, at(b).FullName);
  };
  // Stable: within a name, the first occurrence stays first. A single
  // listing usually arrives in name order already.
  const auto before = [&compare](Place a, Place b) { return compare(a, b) < 0; };
  if (!std::is_sorted(order.begin(), order.end(), before))
    std::stable_sort(order.begin(), order.end(), before);

  std::vector<Repo> merged;
  merged.reserve(order.size());
  std::vector<std::pair<Place, size_t>> disabled;  // first occurrence, position in merged
  for (size_t k = 0; k < order.size();) {
    size_t end = k + 1;
    while (end < order.size() && compare(order[k], order[end]) == 0) ++end;
    Repo repo;
    repo.Starred = true;
    for (size_t m = k; m < end; ++m) {
      const Place p = order[m];
      repo.Starred = repo.Starred && sources[p.source].Starred;
      const bool is_private = at(p).Private || sources[p.source].Private;
      if (m == k) static_cast<githubapi::Repository&>(repo) = std::move(at(p));
      if (!is_private) continue;
      repo.Private = true;
      if (!repo.Token) repo.Token = sources[p.source].Token;
    }
    repo.APIToken = repo.Token ? repo.Token : sources[order[k].source].Token;
    if (repo.Disabled) disabled.emplace_back(order[k], merged.size());
    merged.push_back(std::move(repo));
    k = end;
  }
  // Warned about in the order the listings gave.
  std::sort(disabled.begin(), disabled.end());
  for (const auto& [place, position] : disabled) {
    log.Warn(ctx, "Repository is disabled on GitHub and cannot be cloned; its archive is retained",
             {{"repository", merged[position].FullName}});
  }
  return merged;
}

}  // namespace

logging::Logger Lister::Logger() const { return Log ? *Log : logging::Default(); }

Result<std::shared_ptr<githubapi::Client>> Lister::ClientWith(const TokenFunc& token) const {
  return githubapi::Client::New({BaseURL, "", AsTokenSource(token), HTTPClient, "", {}, Pace});
}

Result<std::vector<Source>> Lister::InstallationSources(const Context& ctx) const {
  auto client = ClientWith(Installations);
  if (!client) return Fail(client.error());
  auto installations = (*client)->UserInstallations(ctx);
  if (!installations)
    return Fail(Errorf("list the GitHub App installations: {}", installations.error()));
  if (installations->empty()) {
    return Fail(Errorf(
        "discovery: the GitHub App is not installed on any account this login can access; install it (stowline-worker github-app create printed the link) or set GITHUB_DISCOVERY=accounts"));
  }
  std::vector<Source> sources;
  std::vector<std::string> accounts;
  for (const auto& inst : *installations) {
    std::string name = "installation on " + inst.Account.Login;
    if (!inst.Account.Type.empty()) name += " (" + text::ToLower(inst.Account.Type) + ")";
    sources.push_back({name,
                       githubapi::Client::UserInstallationRepositoriesPath(inst.ID),
                       {},
                       Installations,
                       false});
    accounts.push_back(inst.Account.Login);
  }
  Logger().Info(ctx, "GitHub App installations listed",
                {{"count", installations->size()}, {"accounts", accounts}});
  return sources;
}

Result<std::vector<Repo>> Lister::List(const Context& ctx) const {
  std::vector<Source> sources = Sources;
  if (Installations) {
    STW_ASSIGN_OR_RETURN(auto more, InstallationSources(ctx));
    sources.insert(sources.end(), more.begin(), more.end());
  }
  if (sources.empty()) {
    return Fail(Errorf(
        "discovery: no repository listing is configured (set ORG_ACCOUNT, PROJECT_ACCOUNT or GITHUB_TOKEN_PRIVATE)"));
  }

  auto [listing_ctx, cancel] = WithCancel(ctx);
  Listings slots(sources.size(), std::vector<githubapi::Repository>{});
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < sources.size(); ++i) {
      tasks.emplace_back([&, i, task_ctx = listing_ctx] {
        const Source& source = sources[i];
        auto client = ClientWith(source.Token);
        auto listed = !client ? Result<std::vector<githubapi::Repository>>(Fail(client.error()))
                      : source.Gists
                          ? ListGists(task_ctx, **client, source.Path)
                          : (*client)->ListRepositories(task_ctx, source.Path, source.Query);
        if (!listed) {
          slots[i] = Fail(Errorf("list {}: {}", source.Name, listed.error()));
          cancel();  // the other listings stop early
          return;
        }
        Logger().Info(task_ctx, "Repositories listed",
                      {{"listing", source.Name}, {"count", listed->size()}});
        slots[i] = std::move(listed);
      });
    }
  }
  std::vector<Error> errors;
  for (const auto& slot : slots) {
    if (!slot) errors.push_back(slot.error());
  }
  if (!errors.empty()) return Fail(Join(std::move(errors)));

  return Merge(ctx, Logger(), sources, slots);
}

Result<Lister::Found> Lister::Lookup(const Context& ctx, std::string_view full_name) const {
  const size_t slash = full_name.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == full_name.size() ||
      full_name.find('/', slash + 1) != std::string_view::npos) {
    return Fail(Errorf("discovery: {} is not owner/name", text::Quote(full_name)));
  }
  const std::string_view owner = full_name.substr(0, slash), name = full_name.substr(slash + 1);
  std::vector<TokenFunc> token_funcs;
  if (Installations) token_funcs.push_back(Installations);
  for (const auto& source : Sources) token_funcs.push_back(source.Token);
  if (token_funcs.empty()) return Fail(Errorf("discovery: no repository listing is configured"));

  std::vector<Error> failures;
  std::vector<std::string> tokens;
  for (const auto& token_func : token_funcs) {
    if (!token_func) {
      tokens.emplace_back();
      continue;
    }
    auto got = token_func(ctx);
    if (got) {
      tokens.push_back(std::move(*got));
    } else {
      failures.push_back(Errorf("get a token: {}", got.error()));
    }
  }
  EachTokenAnswer answer = GetWithEachToken(ctx, BaseURL, HTTPClient, owner, name, tokens, Pace);
  if (answer.found) return Found{std::move(*answer.found), true};
  // A repository no token can see is gone; only other answers are failures.
  for (auto& failure : answer.failures) {
    if (!Is(failure, githubapi::ErrNotFound)) failures.push_back(std::move(failure));
  }
  if (!failures.empty())
    return Fail(Errorf("look up {}: {}", full_name, Join(std::move(failures))));
  return Found{};
}

Result<bool> Lister::GistPresent(const Context& ctx, std::string_view id, bool starred) const {
  const auto source =
      std::find_if(Sources.begin(), Sources.end(), [](const Source& s) { return s.Gists; });
  if (source == Sources.end()) return Fail(Errorf("discovery: no gist listing is configured"));
  STW_ASSIGN_OR_RETURN(const auto client, ClientWith(source->Token));
  auto present = client->GistPresent(ctx, id, starred);
  if (!present) return Fail(Errorf("ask GitHub about gist {}: {}", id, present.error()));
  return present;
}

Result<bool> Lister::Starred(const Context& ctx, std::string_view full_name) const {
  const auto source = std::find_if(Sources.begin(), Sources.end(),
                                   [](const Source& s) { return s.Starred && !s.Gists; });
  if (source == Sources.end()) return Fail(Errorf("discovery: no starred listing is configured"));
  const size_t slash = full_name.find('/');
  if (slash == std::string_view::npos)
    return Fail(Errorf("discovery: {} is not owner/name", text::Quote(full_name)));
  STW_ASSIGN_OR_RETURN(const auto client, ClientWith(source->Token));
  auto starred = client->IsStarred(ctx, full_name.substr(0, slash), full_name.substr(slash + 1));
  if (!starred) return Fail(Errorf("ask whether {} is starred: {}", full_name, starred.error()));
  return starred;
}

}  // namespace stw::discovery
