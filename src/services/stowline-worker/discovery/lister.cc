#include <algorithm>
#include <map>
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

}  // namespace

logging::Logger Lister::Logger() const { return Log ? *Log : logging::Default(); }

Result<std::vector<Source>> Lister::InstallationSources(const Context& ctx) const {
  auto client =
      githubapi::Client::New({BaseURL, "", AsTokenSource(Installations), HTTPClient, "", {}});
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
  std::vector<Result<std::vector<githubapi::Repository>>> slots(
      sources.size(), std::vector<githubapi::Repository>{});
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < sources.size(); ++i) {
      tasks.emplace_back([&, i, task_ctx = listing_ctx] {
        const Source& source = sources[i];
        auto client =
            githubapi::Client::New({BaseURL, "", AsTokenSource(source.Token), HTTPClient, "", {}});
        auto listed = client ? (*client)->ListRepositories(task_ctx, source.Path, source.Query)
                             : Result<std::vector<githubapi::Repository>>(Fail(client.error()));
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

  // Merged by lower-cased name: the first occurrence keeps its fields; a
  // later private one makes the entry private and lends its token.
  size_t total = 0;
  for (const auto& slot : slots) total += slot->size();
  std::vector<Repo> merged;
  merged.reserve(total);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (auto& repository : *slots[i]) {
      if (repository.FullName.empty()) {
        return Fail(
            Errorf("list {}: a repository without full_name in the response", sources[i].Name));
      }
      const bool is_private = repository.Private || sources[i].Private;
      const std::string key = text::ToLower(repository.FullName);
      auto [it, inserted] = index.emplace(key, merged.size());
      if (inserted) {
        Repo repo;
        static_cast<githubapi::Repository&>(repo) = std::move(repository);
        repo.Private = is_private;
        if (is_private) repo.Token = sources[i].Token;
        merged.push_back(std::move(repo));
        continue;
      }
      Repo& existing = merged[it->second];
      if (is_private) {
        existing.Private = true;
        if (!existing.Token) existing.Token = sources[i].Token;
      }
    }
  }
  for (const auto& repo : merged) {
    if (repo.Disabled) {
      Logger().Warn(
          ctx, "Repository is disabled on GitHub and cannot be cloned; its archive is retained",
          {{"repository", repo.FullName}});
    }
  }
  // The index is keyed by the lower-cased name, so it already holds the order.
  std::vector<Repo> sorted;
  sorted.reserve(merged.size());
  for (const auto& [key, position] : index) sorted.push_back(std::move(merged[position]));
  return sorted;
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
  EachTokenAnswer answer = GetWithEachToken(ctx, BaseURL, HTTPClient, owner, name, tokens);
  if (answer.found) return Found{std::move(*answer.found), true};
  // A repository no token can see is gone; only other answers are failures.
  for (auto& failure : answer.failures) {
    if (!Is(failure, githubapi::ErrNotFound)) failures.push_back(std::move(failure));
  }
  if (!failures.empty())
    return Fail(Errorf("look up {}: {}", full_name, Join(std::move(failures))));
  return Found{};
}

}  // namespace stw::discovery
