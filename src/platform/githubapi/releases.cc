#include "platform/githubapi/releases.h"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/githubapi/requests_made.h"
#include "platform/text/json_unicode.h"
#include "platform/text/quote.h"

namespace stw::githubapi {
namespace {

using nlohmann::json;

std::string Base(const ReleasesQuery& query) {
  return "/repos/" + url::PathEscape(query.Owner) + "/" + url::PathEscape(query.Name) + "/";
}

// Adds the "name" (a tag) or "tag_name" (a release) of every entry of a
// listing page to out.
Status AddNames(std::string_view body, const char* member, std::set<std::string>& out) {
  // Release notes cut inside a character must not stop the reading.
  const json page = json::parse(text::ReplaceInvalidUnicodeInJSON(body), nullptr, false);
  if (!page.is_array()) return Fail(Errorf("the answer is not a JSON array"));
  for (const json& entry : page) {
    const auto it = entry.is_object() ? entry.find(member) : entry.end();
    if (it != entry.end() && it->is_string()) out.insert(it->get<std::string>());
  }
  return Ok();
}

// The repository's tags, as far as GitHub lists them.
Result<std::set<std::string>> ListTags(const Context& ctx, Client& api, const ReleasesQuery& query,
                                       int64_t& requests) {
  std::set<std::string> tags;
  ++requests;
  auto page = api.FirstPage(ctx, Base(query) + "tags", {{"per_page", {"100"}}}, {}, query.Token);
  for (;;) {
    if (!page) {
      if (ListingCapped(page.error())) return tags;
      return Fail(page.error());
    }
    STW_TRY_WRAP(AddNames(page->Body, "name", tags), "tags of {}/{}", query.Owner, query.Name);
    if (page->Next.empty()) return tags;
    ++requests;
    page = api.NextPageOf(ctx, page->Next, query.Token);
  }
}

// Reads into out, which counts every request made, a failed reading's too.
Status ReadInto(const Context& ctx, Client& api, const ReleasesQuery& query, Releases& out) {
  ++out.Requests;
  STW_ASSIGN_OR_RETURN(Page page, api.FirstPage(ctx, Base(query) + "releases",
                                                {{"per_page", {"100"}}}, query.ETag, query.Token));
  out.ETag = page.ETag;
  if (page.NotModified) {
    out.NotModified = true;
    return Ok();
  }
  for (;;) {
    out.Pages.push_back(std::move(page.Body));
    if (page.Next.empty()) return Ok();
    ++out.Requests;
    auto next = api.NextPageOf(ctx, page.Next, query.Token);
    if (!next && ListingCapped(next.error())) break;
    if (!next) return Fail(next.error());
    page = std::move(*next);
  }
  // The pages' tags matter only past the cap; their readers check them.
  std::set<std::string> seen;
  for (const std::string& body : out.Pages)
    STW_TRY_WRAP(AddNames(body, "tag_name", seen), "releases of {}/{}", query.Owner, query.Name);
  // Past the cap: the releases the last reading knew and the newest ones
  // no longer show, each read by its tag (a release made since is among the
  // newest); without such a reading, every tag the repository has.
  std::set<std::string> tags(query.KnownTags.begin(), query.KnownTags.end());
  if (tags.empty()) {
    STW_ASSIGN_OR_RETURN(tags, ListTags(ctx, api, query, out.Requests));
  }
  std::string past = "[";
  for (const std::string& tag : tags) {
    if (seen.contains(tag)) continue;
    ++out.Requests;
    auto release = api.FirstPage(ctx, Base(query) + "releases/tags/" + url::PathEscape(tag), {}, {},
                                 query.Token);
    if (!release && Is(release.error(), ErrNotFound)) continue;  // a tag without a release
    if (!release) return Fail(release.error());
    if (!json::parse(text::ReplaceInvalidUnicodeInJSON(release->Body), nullptr, false).is_object())
      return Fail(Errorf("the release of tag {} of {}/{} is not a JSON object", text::Quote(tag),
                         query.Owner, query.Name));
    if (past.size() > 1) past += ",";
    past += release->Body;
    seen.insert(tag);
  }
  out.Pages.push_back(past + "]");
  out.Tags.assign(seen.begin(), seen.end());
  return Ok();
}

}  // namespace

Result<Releases> ReadReleases(const Context& ctx, Client& api, const ReleasesQuery& query) {
  Releases out;
  if (Status read = ReadInto(ctx, api, query, out); !read)
    return Fail(WithRequestsMade(read.error(), out.Requests));
  return out;
}

Result<Releases> SharedReleases::Read(const Context& ctx, Client& api, const ReleasesQuery& query) {
  std::lock_guard lock(mu_);
  const bool last = --readers_ <= 0;
  if (whole_) {
    Releases out;
    out.ETag = whole_->ETag;
    if (!query.ETag.empty() && query.ETag == whole_->ETag) {
      out.NotModified = true;
    } else {
      out.Pages = whole_->Pages;
      out.Tags = whole_->Tags;
    }
    if (last) whole_.reset();
    return out;
  }
  if (!unchanged_.empty() && query.ETag == unchanged_) {
    Releases out;
    out.NotModified = true;
    out.ETag = unchanged_;
    return out;
  }
  auto got = ReadReleases(ctx, api, query);
  if (got && got->NotModified) unchanged_ = query.ETag;
  if (got && !got->NotModified && !last) whole_ = *got;
  return got;
}

}  // namespace stw::githubapi
