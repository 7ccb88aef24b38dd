// The issues, pull requests and comments of fakehub's metadata as GitHub's
// REST API gives them (private to fakehub).
#pragma once

#include <string>

#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"

namespace stw::fakehub {

// Who wrote everything: the account the metadata's tokens belong to.
json AuthorJSON(const std::string& base);

// The closing time of something in state, which GitHub gives closed ones.
json ClosedAt(const std::string& state, const std::string& updated_at);

json IssueJSON(const std::string& base, const std::string& api, const std::string& html_base,
               const Issue& issue, int comments);

json PullJSON(const std::string& base, const std::string& api, const json& repo, const Issue& pull);

json CommentJSON(const std::string& base, const std::string& api, const std::string& html_base,
                 const Comment& c);

}  // namespace stw::fakehub
