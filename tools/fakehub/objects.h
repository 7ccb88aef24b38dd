// GitHub's objects as its REST API gives them (private to fakehub): every
// field GitHub always sends, filled in plausibly, the addresses built from
// the fake's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"

namespace stw::fakehub {

// GitHub's global node id of the kind's object number id.
std::string NodeID(std::string_view kind, int64_t id);

// A stable id for an account the fake knows only by its login.
int64_t AccountID(std::string_view login);

// A plausible commit id named by seed.
std::string CommitID(std::string_view seed);

// A user or organization as GitHub links one (its simple form).
json UserJSON(const std::string& base, const std::string& login, int64_t id,
              const std::string& type = "User");

// A repository: full is the single repository's answer, which carries
// more than a listing's item.
json RepoJSON(const std::string& base, const std::string& root, const RepoMeta& meta,
              bool full = false);

// A release asset of owner/name's release tagged tag.
json AssetJSON(const std::string& base, const std::string& owner, const std::string& name,
               const std::string& tag, const Asset& asset);

}  // namespace stw::fakehub
