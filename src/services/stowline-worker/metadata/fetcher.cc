#include "services/stowline-worker/metadata/fetcher.h"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "platform/files/fd.h"
#include "platform/githubapi/requests_made.h"
#include "platform/text/quote.h"
#include "platform/url/url.h"
#include "services/stowline-worker/metadata/documents.h"
#include "services/stowline-worker/metadata/raw_json.h"

namespace stw::metadata {
namespace {

constexpr const char* kReleases = "releases";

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
  if (kinds.Releases) out.push_back({kReleases, "releases", whole, false, "releases"});
  if (kinds.Labels) out.push_back({"labels", "labels", whole, false, "labels"});
  if (kinds.Milestones) {
    githubapi::Query query = whole;
    query["state"] = {"all"};
    out.push_back({"milestones", "milestones", query, false, "milestones"});
  }
  return out;
}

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

  // The releases listing, read whole when its first page changed.
  Result<githubapi::Releases> Releases(const Checkpoint& left) {
    const githubapi::ReleasesQuery query{job_.Owner, job_.Name, left.ETag, left.Tags, job_.Token};
    auto read = githubapi::ReadReleases(ctx_, api_, query, job_.Releases.get());
    out_.Requests += read ? read->Requests : githubapi::RequestsMadeBy(read.error());
    return read;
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
    Items whole;
    for (;;) {
      const auto items = rawjson::Elements(page.Body);
      if (!items)
        return Fail(Errorf("metadata: {} of {}/{}: {}", listing.path, job_.Owner, job_.Name,
                           NotAnArray(page.Body)));
      bool reached = false;
      for (const std::string_view item : *items) {
        const Placed placed = PlaceOf(item);
        if (!listing.by_update) {
          whole.push_back({placed.id, std::string(item)});
          continue;
        }
        const std::string& time = placed.updated_at;
        // Entries updated in the same second as the newest one read before
        // are read again: a second holds more than one change.
        if (!left.Since.empty() && !time.empty() && time < left.Since) {
          reached = true;
          break;
        }
        now.Since = std::max(now.Since, time);
        Merge(listing, placed, std::string(item), docs);
      }
      if (reached || page.Next.empty()) break;
      STW_ASSIGN_OR_RETURN(page, Next(page));
    }
    if (!listing.by_update) docs.Whole(listing.name, std::move(whole));
    return now;
  }

  Result<Checkpoint> ReadReleases(const githubapi::Releases& releases, Documents& docs) const {
    Items all;
    for (const std::string& page : releases.Pages) {
      auto items = ItemsOf(page);
      if (!items)
        return Fail(
            Errorf("metadata: releases of {}/{}: {}", job_.Owner, job_.Name, NotAnArray(page)));
      std::move(items->begin(), items->end(), std::back_inserter(all));
    }
    docs.Whole(kReleases, std::move(all));
    return Checkpoint{releases.ETag, "", releases.Tags};
  }

  // Reads the reviews of the pull requests pending, in number order, each
  // taken out once read; on a failure, pending holds those still unread.
  Status ReadReviews(Documents& docs, std::set<int64_t>& pending) {
    while (!pending.empty()) {
      const int64_t number = *pending.begin();
      const Listing listing{"reviews",
                            "pulls/" + std::to_string(number) + "/reviews",
                            {{"per_page", {"100"}}},
                            false,
                            "pulls"};
      STW_ASSIGN_OR_RETURN(githubapi::Page page, First(listing, {}));
      Items all;
      for (;;) {
        auto items = ItemsOf(page.Body);
        if (!items)
          return Fail(Errorf("metadata: reviews of pull request {} of {}/{}: {}", number,
                             job_.Owner, job_.Name, NotAnArray(page.Body)));
        std::move(items->begin(), items->end(), std::back_inserter(all));
        if (page.Next.empty()) break;
        STW_ASSIGN_OR_RETURN(page, Next(page));
      }
      docs.Reviews(number, std::move(all));
      pending.erase(pending.begin());
    }
    return Ok();
  }

 private:
  void Merge(const Listing& listing, const Placed& placed, std::string item,
             Documents& docs) const {
    if (listing.name == "issues") return docs.Issue(placed, std::move(item));
    if (listing.name == "pulls") return docs.Pull(placed, std::move(item));
    if (listing.name == "issue_comments")
      return docs.Comment(placed, std::move(item), job_.Kinds.Pulls);
    if (listing.name == "review_comments") return docs.ReviewComment(placed, std::move(item));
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

// Reads into out, which counts every request made, a failed reading's too.
Status FetchInto(const Context& ctx, githubapi::Client& api, const Job& job, Fetched& out) {
  Reading reading(ctx, api, job, out);
  const bool has_previous = static_cast<bool>(job.Previous);
  const std::vector<Listing> listings = ListingsOf(job.Kinds);
  // Reviews a reading stopped by a rate limit left unread, read first.
  const std::set<int64_t> due = has_previous ? ReviewsDue(job.Left) : std::set<int64_t>{};

  // The first pages, asked at the same addresses as before: with nothing
  // changed, each is a 304.
  std::vector<std::optional<githubapi::Page>> changed(listings.size());
  std::optional<githubapi::Releases> releases;  // the releases, when changed
  bool any_change = false;
  for (size_t i = 0; i < listings.size(); ++i) {
    const Listing& listing = listings[i];
    const auto left = job.Left.find(listing.name);
    const bool kept = has_previous && left != job.Left.end();
    Status asked = Ok();
    bool not_modified = false;
    if (listing.name == kReleases) {
      auto read = reading.Releases(kept ? left->second : Checkpoint{});
      if (!read) {
        asked = Fail(read.error());
      } else {
        not_modified = read->NotModified;
        if (!not_modified) releases = std::move(*read);
      }
    } else {
      auto page = reading.First(listing, kept ? left->second.ETag : "");
      if (!page) {
        asked = Fail(page.error());
      } else {
        not_modified = page->NotModified;
        if (!not_modified) changed[i] = std::move(*page);
      }
    }
    if (!asked) {
      if (Refusal(asked.error())) {
        if (out.Refused.empty()) {
          const auto* answer = As<githubapi::APIError>(asked.error());
          out.Refused = listing.kind + ": " +
                        (answer->Message.empty() ? asked.error().Message() : answer->Message);
        }
        if (kept) out.Left.insert(*left);
        continue;
      }
      if (TurnedOff(asked.error())) continue;
      return Fail(asked.error());
    }
    if (not_modified) {
      if (kept) out.Left.insert(*left);
      continue;
    }
    any_change = true;
  }
  // A first backup always stores an archive, even one that holds nothing.
  if (!any_change && has_previous && due.empty()) {
    out.Left = job.Left;
    return Ok();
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
      auto again = Fetch(ctx, api, fresh);
      if (!again) {
        out.Requests += githubapi::RequestsMadeBy(again.error());
        return Fail(again.error());
      }
      again->PreviousUnread = loaded.error().Message();
      again->PreviousSealed = Is(loaded.error(), ErrPreviousSealed);
      again->Requests += out.Requests;
      out = std::move(*again);
      return Ok();
    }
  }

  if (releases) {
    STW_ASSIGN_OR_RETURN(out.Left[kReleases], reading.ReadReleases(*releases, docs));
  }
  // A rate limit that outlasts its wait stops the reading part-way: what was
  // read is kept, and the next reading goes on from there.
  Error stopped;
  bool progressed = false;
  for (size_t i = 0; i < listings.size() && !stopped; ++i) {
    if (!changed[i]) continue;
    const auto left = job.Left.find(listings[i].name);
    const bool kept = has_previous && left != job.Left.end();
    auto now =
        reading.Read(listings[i], std::move(*changed[i]), kept ? left->second : Checkpoint{}, docs);
    if (now) {
      out.Left[listings[i].name] = std::move(*now);
      progressed = true;
      continue;
    }
    if (!Is(now.error(), githubapi::ErrRateLimited)) return Fail(now.error());
    stopped = now.error();
    // This listing and those after it are read again from where they were.
    for (size_t j = i; j < listings.size(); ++j) {
      const auto unread = job.Left.find(listings[j].name);
      if (changed[j] && has_previous && unread != job.Left.end()) out.Left.insert(*unread);
    }
  }
  std::set<int64_t> pending = docs.ChangedPulls();
  pending.insert(due.begin(), due.end());
  if (!stopped) {
    const size_t before = pending.size();
    if (Status read = reading.ReadReviews(docs, pending); !read) {
      if (!Is(read.error(), githubapi::ErrRateLimited)) return Fail(read.error());
      stopped = read.error();
    }
    progressed = progressed || pending.size() < before;
  }
  if (stopped) {
    if (!progressed) return Fail(stopped);
    SetReviewsDue(out.Left, pending);
    out.Stopped = stopped;
  }
  STW_ASSIGN_OR_RETURN(std::string packed, PackFiles(docs.Save()));
  out.Changed = stopped || packed != previous;
  if (out.Changed) out.Archive = std::move(packed);
  return Ok();
}

}  // namespace

Result<Fetched> Fetch(const Context& ctx, githubapi::Client& api, const Job& job) {
  Fetched out;
  if (Status read = FetchInto(ctx, api, job, out); !read)
    return Fail(githubapi::WithRequestsMade(read.error(), out.Requests));
  return out;
}

Status CheckFiles(const Files& files) {
  for (const auto& [name, content] : files) {
    if (!name.ends_with(".json"))
      return Fail(Errorf("{} is not a JSON document", text::Quote(name)));
    // As GitHub served it: its text need not be Unicode.
    if (!rawjson::Valid(content))
      return Fail(Errorf("{} does not parse as JSON", text::Quote(name)));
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
