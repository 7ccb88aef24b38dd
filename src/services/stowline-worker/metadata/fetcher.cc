#include "services/stowline-worker/metadata/fetcher.h"

#include <fcntl.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "platform/files/fd.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"

namespace stw::metadata {
namespace {

using json = nlohmann::json;

// One listing of a repository's metadata. A listing by update time is read
// from its newest entry down to where the previous run left it; a whole
// listing (releases, labels, milestones: short, and without update order)
// is read in full when its first page changed.
struct Listing {
  std::string name;  // its checkpoint's name
  std::string path;  // below /repos/<owner>/<name>/
  githubapi::Query query;
  bool by_update = false;
  std::string kind;  // the BACKUP_METADATA word it serves, for messages
};

std::vector<Listing> ListingsOf(const settings::MetadataKinds& kinds) {
  const auto by_update = [](bool with_state) {
    githubapi::Query query{{"sort", {"updated"}}, {"direction", {"desc"}}, {"per_page", {"100"}}};
    if (with_state) query["state"] = {"all"};
    return query;
  };
  const githubapi::Query whole{{"per_page", {"100"}}};
  std::vector<Listing> out;
  // Issues and pull requests first: their comments go into their files.
  if (kinds.Issues) out.push_back({"issues", "issues", by_update(true), true, "issues"});
  if (kinds.Pulls) out.push_back({"pulls", "pulls", by_update(true), true, "pulls"});
  if (kinds.Issues || kinds.Pulls) {
    out.push_back({"issue_comments", "issues/comments", by_update(false), true,
                   kinds.Issues ? "issues" : "pulls"});
  }
  if (kinds.Pulls)
    out.push_back({"review_comments", "pulls/comments", by_update(false), true, "pulls"});
  if (kinds.Releases) out.push_back({"releases", "releases", whole, false, "releases"});
  if (kinds.Labels) out.push_back({"labels", "labels", whole, false, "labels"});
  if (kinds.Milestones) {
    githubapi::Query query = whole;
    query["state"] = {"all"};
    out.push_back({"milestones", "milestones", query, false, "milestones"});
  }
  return out;
}

std::string Path(std::string_view dir, int64_t number) {
  return std::string(dir) + "/" + std::to_string(number) + ".json";
}

// The number an address such as ".../issues/12" ends with.
std::optional<int64_t> NumberAt(const json& item, const char* field) {
  const auto it = item.find(field);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  const std::string& address = it->get_ref<const std::string&>();
  const auto number = text::ParseDecimal(std::string_view(address).substr(address.rfind('/') + 1));
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

int64_t IdOf(const json& item) {
  const auto it = item.find("id");
  return it != item.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Puts item into an array kept in id order, replacing the entry it updates.
void Upsert(json& array, json item) {
  if (!array.is_array()) array = json::array();
  const int64_t id = IdOf(item);
  const auto at = std::lower_bound(array.begin(), array.end(), id,
                                   [](const json& e, int64_t i) { return IdOf(e) < i; });
  if (at != array.end() && IdOf(*at) == id) {
    *at = std::move(item);
  } else {
    array.insert(at, std::move(item));
  }
}

// The archive's documents: issues/<n>.json holds an issue and its
// comments, pulls/<n>.json a pull request with its comments, review
// comments and reviews, and releases.json, labels.json and milestones.json
// their whole listings.
class Documents {
 public:
  Status Load(const Files& files) {
    for (const auto& [name, content] : files) {
      json doc = json::parse(content, nullptr, false);
      if (doc.is_discarded()) return Fail(Errorf("{} is not JSON", text::Quote(name)));
      docs_.emplace(name, std::move(doc));
    }
    return Ok();
  }

  Files Save() const {
    Files files;
    for (const auto& [name, doc] : docs_) files.emplace(name, doc.dump(2) + "\n");
    return files;
  }

  void Issue(json item) {
    const auto number = NumberAt(item, "url");
    if (!number) return;
    if (item.contains("pull_request")) {  // pull requests have their own files
      pull_numbers_.insert(*number);
      return;
    }
    Doc(Path("issues", *number), "issue")["issue"] = std::move(item);
  }

  void Pull(json item) {
    const auto number = NumberAt(item, "url");
    if (!number) return;
    Doc(Path("pulls", *number), "pull")["pull"] = std::move(item);
    changed_pulls_.insert(*number);
  }

  // A conversation comment goes with its pull request or issue; one whose
  // file does not exist yet starts it. A pull request's comments are kept
  // only with pull requests.
  void Comment(json item, bool pulls_kept) {
    const auto number = NumberAt(item, "issue_url");
    if (!number) return;
    std::string path = Path("pulls", *number);
    if (!docs_.contains(path)) {
      const std::string issue = Path("issues", *number);
      if (!pulls_kept && pull_numbers_.contains(*number)) return;
      if (docs_.contains(issue) || !pulls_kept) path = issue;
    }
    Upsert(Doc(path, path.starts_with("pulls") ? "pull" : "issue")["comments"], std::move(item));
  }

  void ReviewComment(json item) {
    const auto number = NumberAt(item, "pull_request_url");
    if (!number) return;
    Upsert(Doc(Path("pulls", *number), "pull")["review_comments"], std::move(item));
  }

  void Reviews(int64_t number, json items) {
    Doc(Path("pulls", number), "pull")["reviews"] = std::move(items);
  }

  void Whole(const std::string& name, json items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const json& a, const json& b) { return IdOf(a) < IdOf(b); });
    docs_[name + ".json"] = std::move(items);
  }

  const std::set<int64_t>& ChangedPulls() const { return changed_pulls_; }

 private:
  json& Doc(const std::string& path, const char* main) {
    json& doc = docs_[path];
    if (!doc.is_object()) doc = json::object();
    if (!doc.contains(main)) doc[main] = nullptr;
    return doc;
  }

  std::map<std::string, json> docs_;
  std::set<int64_t> changed_pulls_;
  std::set<int64_t> pull_numbers_;  // pull requests the issues listing showed
};

class Reading {
 public:
  Reading(const Context& ctx, githubapi::Client& api, const Job& job, Fetched& out)
      : ctx_(ctx), api_(api), job_(job), out_(out) {
    base_ = "/repos/" + url::PathEscape(job.Owner) + "/" + url::PathEscape(job.Name) + "/";
  }

  Result<githubapi::Page> First(const Listing& listing, std::string_view etag) {
    ++out_.Requests;
    return api_.FirstPage(ctx_, base_ + listing.path, listing.query, etag, job_.Token);
  }

  Result<githubapi::Page> Next(const githubapi::Page& page) {
    ++out_.Requests;
    return api_.NextPageOf(ctx_, page.Next, job_.Token);
  }

  // Reads a changed listing from its first page on into docs; returns
  // where it now stands.
  Result<Checkpoint> Read(const Listing& listing, githubapi::Page page, const Checkpoint& left,
                          Documents& docs) {
    Checkpoint now{page.ETag, left.Since};
    json whole = json::array();
    for (;;) {
      json items = json::parse(page.Body, nullptr, false);
      if (!items.is_array())
        return Fail(Errorf("metadata: {} of {}/{}: the answer is not a JSON array", listing.path,
                           job_.Owner, job_.Name));
      bool reached = false;
      for (json& item : items) {
        if (!listing.by_update) {
          whole.push_back(std::move(item));
          continue;
        }
        const auto updated = item.find("updated_at");
        const std::string time = updated != item.end() && updated->is_string() ? *updated : "";
        // Entries updated in the same second as the newest one read before
        // are read again: a second holds more than one change.
        if (!left.Since.empty() && !time.empty() && time < left.Since) {
          reached = true;
          break;
        }
        now.Since = std::max(now.Since, time);
        Merge(listing, std::move(item), docs);
      }
      if (reached || page.Next.empty()) break;
      STW_ASSIGN_OR_RETURN(page, Next(page));
    }
    if (!listing.by_update) docs.Whole(listing.name, std::move(whole));
    return now;
  }

  Status ReadReviews(Documents& docs) {
    for (const int64_t number : docs.ChangedPulls()) {
      const Listing listing{"reviews",
                            "pulls/" + std::to_string(number) + "/reviews",
                            {{"per_page", {"100"}}},
                            false,
                            "pulls"};
      STW_ASSIGN_OR_RETURN(githubapi::Page page, First(listing, {}));
      json all = json::array();
      for (;;) {
        json items = json::parse(page.Body, nullptr, false);
        if (!items.is_array())
          return Fail(Errorf(
              "metadata: reviews of pull request {} of {}/{}: the answer is not a JSON array",
              number, job_.Owner, job_.Name));
        for (json& item : items) all.push_back(std::move(item));
        if (page.Next.empty()) break;
        STW_ASSIGN_OR_RETURN(page, Next(page));
      }
      docs.Reviews(number, std::move(all));
    }
    return Ok();
  }

 private:
  void Merge(const Listing& listing, json item, Documents& docs) const {
    if (listing.name == "issues") return docs.Issue(std::move(item));
    if (listing.name == "pulls") return docs.Pull(std::move(item));
    if (listing.name == "issue_comments") return docs.Comment(std::move(item), job_.Kinds.Pulls);
    if (listing.name == "review_comments") return docs.ReviewComment(std::move(item));
  }

  const Context& ctx_;
  githubapi::Client& api_;
  const Job& job_;
  Fetched& out_;
  std::string base_;
};

// A listing GitHub will not give this token (a missing permission), as
// opposed to a rate limit, which waits or fails.
bool Refusal(const Error& err) {
  const auto* api = As<githubapi::APIError>(err);
  return api != nullptr && api->Kind == &githubapi::ErrForbidden;
}

// A listing of a feature the repository has turned off (issues disabled).
bool TurnedOff(const Error& err) {
  const auto* api = As<githubapi::APIError>(err);
  return api != nullptr && api->StatusCode == 410;
}

}  // namespace

Result<Fetched> Fetch(const Context& ctx, githubapi::Client& api, const Job& job) {
  Fetched out;
  Reading reading(ctx, api, job, out);
  const bool has_previous = static_cast<bool>(job.Previous);
  const std::vector<Listing> listings = ListingsOf(job.Kinds);

  // The first pages, asked at the same addresses as before: with nothing
  // changed, each is a 304.
  std::vector<std::optional<githubapi::Page>> changed(listings.size());
  bool any_change = false;
  for (size_t i = 0; i < listings.size(); ++i) {
    const Listing& listing = listings[i];
    const auto left = job.Left.find(listing.name);
    const bool kept = has_previous && left != job.Left.end();
    auto page = reading.First(listing, kept ? left->second.ETag : "");
    if (!page) {
      if (Refusal(page.error())) {
        if (out.Refused.empty()) {
          const auto* answer = As<githubapi::APIError>(page.error());
          out.Refused = listing.kind + ": " +
                        (answer->Message.empty() ? page.error().Message() : answer->Message);
        }
        if (kept) out.Left.insert(*left);
        continue;
      }
      if (TurnedOff(page.error())) continue;
      return Fail(page.error());
    }
    if (page->NotModified) {
      if (kept) out.Left.insert(*left);
      continue;
    }
    changed[i] = std::move(*page);
    any_change = true;
  }
  // A first backup always stores an archive, even one that holds nothing.
  if (!any_change && has_previous) {
    out.Left = job.Left;
    return out;
  }

  Documents docs;
  std::string previous;
  if (has_previous) {
    Status loaded = Ok();
    if (auto read = job.Previous(ctx); !read) {
      loaded = Fail(read.error());
    } else if (auto files = UnpackFiles(*read); !files) {
      loaded = Fail(files.error());
    } else {
      previous = std::move(*read);
      loaded = docs.Load(*files);
    }
    if (!loaded) {
      if (ctx.Err()) return Fail(ctx.Err());
      // Where the listings were left means nothing without what they left.
      Job fresh = job;
      fresh.Previous = nullptr;
      fresh.Left.clear();
      STW_ASSIGN_OR_RETURN(Fetched again, Fetch(ctx, api, fresh));
      again.PreviousUnread = loaded.error().Message();
      again.Requests += out.Requests;
      return again;
    }
  }

  for (size_t i = 0; i < listings.size(); ++i) {
    if (!changed[i]) continue;
    const auto left = job.Left.find(listings[i].name);
    const Checkpoint from = has_previous && left != job.Left.end() ? left->second : Checkpoint{};
    STW_ASSIGN_OR_RETURN(Checkpoint now,
                         reading.Read(listings[i], std::move(*changed[i]), from, docs));
    out.Left[listings[i].name] = std::move(now);
  }
  STW_TRY(reading.ReadReviews(docs));
  STW_ASSIGN_OR_RETURN(std::string packed, PackFiles(docs.Save()));
  out.Changed = packed != previous;
  if (out.Changed) out.Archive = std::move(packed);
  return out;
}

Status CheckFiles(const Files& files) {
  for (const auto& [name, content] : files) {
    if (!name.ends_with(".json"))
      return Fail(Errorf("{} is not a JSON document", text::Quote(name)));
    if (!json::accept(content)) return Fail(Errorf("{} does not parse as JSON", text::Quote(name)));
  }
  return Ok();
}

Result<Files> ReadArchiveFile(const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY));
  STW_ASSIGN_OR_RETURN(const std::string packed, files::ReadAll(fd.get(), path));
  STW_ASSIGN_OR_RETURN(Files files, UnpackFiles(packed));
  STW_TRY(CheckFiles(files));
  return files;
}

}  // namespace stw::metadata
