// The documents of a metadata archive as the reading merges GitHub's items
// into them (private to the module): each item kept as the exact text
// GitHub served, placed by the members that say where it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "services/stowline-worker/metadata/tarfile.h"

namespace stw::metadata {

// The members of one of GitHub's items that place it in the documents.
struct Placed {
  int64_t id = 0;
  std::string updated_at;
  std::optional<int64_t> number;  // from its url
  std::optional<int64_t> issue;   // from its issue_url
  std::optional<int64_t> pull;    // from its pull_request_url
  bool pull_request = false;      // an issue that is a pull request
};

Placed PlaceOf(std::string_view item);

// Why an answer that should be a list is not one.
std::string_view NotAnArray(std::string_view body);

// One of GitHub's items as it served it, with the id that orders it.
struct Item {
  int64_t id = 0;
  std::string text;
};
using Items = std::vector<Item>;

// The items of an array's text; nullopt when it is not an array.
std::optional<Items> ItemsOf(std::string_view array);

// A document's member: a value's text, or a list of items one of which an
// update replaces.
using Value = std::variant<std::string, Items>;
// A document: a whole listing, or the members of an issue's or a pull
// request's file, by name as written (the names are plain: the order is
// the same either way).
using Object = std::map<std::string, Value, std::less<>>;
using Document = std::variant<Items, Object>;

// The archive's documents: issues/<n>.json holds an issue and its
// comments, pulls/<n>.json a pull request with its comments, review
// comments and reviews, and releases.json, labels.json and milestones.json
// their whole listings. Every item keeps the text GitHub served.
class Documents {
 public:
  Status Load(const Files& files);

  Files Save() const;

  void Issue(const Placed& placed, std::string item);

  // A pull request served again as it was kept (the newest of the last
  // reading, or any after a new token, whose entity tags GitHub makes anew)
  // has the same reviews: only a changed one has them read again.
  void Pull(const Placed& placed, std::string item);

  // A conversation comment goes with its pull request or issue; one whose
  // file does not exist yet starts it. A pull request's comments are kept
  // only with pull requests.
  void Comment(const Placed& placed, std::string item, bool pulls_kept);

  void ReviewComment(const Placed& placed, std::string item);

  void Reviews(int64_t number, Items items);

  void Whole(const std::string& name, Items items);

  const std::set<int64_t>& ChangedPulls() const { return changed_pulls_; }

 private:
  Object& Doc(const std::string& path, const char* main);

  std::map<std::string, Document> docs_;
  std::set<int64_t> changed_pulls_;
  std::set<int64_t> pull_numbers_;  // pull requests the issues listing showed
};

}  // namespace stw::metadata
