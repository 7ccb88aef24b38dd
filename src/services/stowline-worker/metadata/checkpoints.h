// Where each metadata listing was left: the entity tag of its first page,
// which makes an unchanged listing cost one 304, and the newest update time
// taken from it, below which a changed listing is not read again.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::metadata {

struct Checkpoint {
  std::string ETag;   // empty: ask without If-None-Match
  std::string Since;  // RFC 3339 in UTC, as GitHub writes it; empty: read everything
  // The releases listing's: githubapi::Releases::Tags of its last reading
  // (empty unless the listing was capped).
  std::vector<std::string> Tags;
  bool operator==(const Checkpoint&) const = default;
};

// By listing name ("issues", "issue_comments", ...).
using Checkpoints = std::map<std::string, Checkpoint, std::less<>>;

// The pull requests whose reviews a reading stopped by a rate limit left
// unread: a checkpoint of this name, its numbers where the entity tag goes
// ("3,7-12"), read first by the next reading.
inline constexpr std::string_view kReviewsDue = "reviews_due";
std::set<int64_t> ReviewsDue(const Checkpoints& checkpoints);
// Sets them (none: the checkpoint goes).
void SetReviewsDue(Checkpoints& checkpoints, const std::set<int64_t>& numbers);

// One line per listing: "<name> <since|-> <etag>" (the entity tag last, as
// it may hold spaces), then for one with tags "<name>@tags <tag> <tag>..."
// (a tag holds no space); an empty text for none.
std::string FormatCheckpoints(const Checkpoints& checkpoints);
Result<Checkpoints> ParseCheckpoints(std::string_view text);

}  // namespace stw::metadata
