#include "services/stowline-worker/discovery/each_token.h"

#include <algorithm>

namespace stw::discovery {

EachTokenAnswer GetWithEachToken(const Context& ctx, const std::string& api_url,
                                 const std::shared_ptr<http::Client>& http_client,
                                 std::string_view owner, std::string_view name,
                                 const std::vector<std::string>& tokens,
                                 const std::shared_ptr<githubapi::Pacer>& pace) {
  EachTokenAnswer answer;
  std::vector<std::string> tried;
  for (const auto& token : tokens) {
    if (std::find(tried.begin(), tried.end(), token) != tried.end()) continue;
    tried.push_back(token);
    auto client = githubapi::Client::New({api_url, token, nullptr, http_client, "", {}, pace});
    if (!client) {
      answer.failures.push_back(client.error());
      continue;
    }
    auto repository = (*client)->GetRepository(ctx, owner, name);
    if (repository) {
      answer.found = std::move(*repository);
      return answer;
    }
    answer.failures.push_back(repository.error());
    if (ctx.Done()) break;
  }
  return answer;
}

}  // namespace stw::discovery
