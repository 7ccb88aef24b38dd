// Asking GitHub for one repository with each of several tokens in turn,
// for the lister's look-ups and the destination's visibility.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/githubapi/githubapi.h"
#include "platform/httpclient/httpclient.h"

namespace stw::discovery {

struct EachTokenAnswer {
  std::optional<githubapi::Repository> found;  // from the first token GitHub answered
  std::vector<Error> failures;                 // of the tokens tried before, in order
};

// Tries the tokens in order, each distinct token once (an empty one is an
// anonymous request), until GitHub answers with the repository; stops when
// the context ends. pace, when set, spreads the requests out with the
// run's others.
EachTokenAnswer GetWithEachToken(const Context& ctx, const std::string& api_url,
                                 const std::shared_ptr<http::Client>& http_client,
                                 std::string_view owner, std::string_view name,
                                 const std::vector<std::string>& tokens,
                                 const std::shared_ptr<githubapi::Pacer>& pace = {});

}  // namespace stw::discovery
