// A repository's releases read whole from the REST API. GitHub serves only
// the newest releases of the listing (a page past them is refused, "Only
// the first 1000 results are available."); the older ones are each read by
// their tag, so that every release is read however many there are.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/githubapi/githubapi.h"

namespace stw::githubapi {

struct ReleasesQuery {
  std::string Owner, Name;
  std::string ETag;  // of the listing's first page when last read; empty: read it whole
  // The tags of every release the last reading found past the listing's
  // cap (Releases::Tags); empty: the repository's tags are listed when the
  // listing turns out capped.
  std::vector<std::string> KnownTags;
  TokenSource Token;
};

struct Releases {
  bool NotModified = false;  // the first page still has Query::ETag
  std::string ETag;          // of the first page
  // JSON arrays of releases, each as GitHub served it: the listing's pages,
  // then those read by tag past its cap.
  std::vector<std::string> Pages;
  // When the listing was capped, the tag of every release read, sorted (what
  // a later reading passes as ReleasesQuery::KnownTags); else empty.
  std::vector<std::string> Tags;
  int64_t Requests = 0;
};

Result<Releases> ReadReleases(const Context& ctx, Client& api, const ReleasesQuery& query);

// One reading of a repository's releases that serves several readers of one
// run (its metadata and its release assets): the first reader's request
// answers the others, so long as it answers what they ask. A reader whose
// entity tag names the reading's first page is told it is not modified; one
// with another entity tag after a 304 asks again.
class SharedReleases {
 public:
  explicit SharedReleases(int readers) : readers_(readers) {}
  Result<Releases> Read(const Context& ctx, Client& api, const ReleasesQuery& query);

 private:
  std::mutex mu_;  // held through a reading: the others wait for it
  int readers_;
  std::optional<Releases> whole_;  // a full reading, until every reader had it
  std::string unchanged_;          // the entity tag a reading found current
};

// The reading shared, when there is one, else a reading of its own.
inline Result<Releases> ReadReleases(const Context& ctx, Client& api, const ReleasesQuery& query,
                                     SharedReleases* shared) {
  return shared != nullptr ? shared->Read(ctx, api, query) : ReadReleases(ctx, api, query);
}

}  // namespace stw::githubapi
