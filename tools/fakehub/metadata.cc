// The fake GitHub's issues, pull requests, comments, reviews, releases,
// labels and milestones: sorted, filtered by since, paginated with Link,
// tagged with an ETag answered by 304, refused per token, and rate limited.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/text/rfc3339.h"
#include "platform/url/url.h"
#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/metadata_objects.h"
#include "tools/fakehub/objects.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

using namespace std::chrono_literals;

// How many of a repository's releases its listing serves.
constexpr int64_t kReleasesCap = 1000;

std::string Param(const httplib::Request& req, const std::string& name, std::string fallback) {
  return req.has_param(name) ? req.get_param_value(name) : std::move(fallback);
}

// Orders by update time (then by number or id) as sort=updated and
// direction ask, and keeps what since allows.
template <typename T>
std::vector<T> Arrange(std::vector<T> items, const httplib::Request& req, bool by_update,
                       const std::function<int64_t(const T&)>& id) {
  const std::string since = Param(req, "since", "");
  if (!since.empty()) {
    std::erase_if(items, [&since](const T& t) { return t.updated_at < since; });
  }
  const bool descending = Param(req, "direction", by_update ? "desc" : "asc") == "desc";
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const auto ka =
        by_update ? std::make_pair(a.updated_at, id(a)) : std::make_pair(std::string(), id(a));
    const auto kb =
        by_update ? std::make_pair(b.updated_at, id(b)) : std::make_pair(std::string(), id(b));
    return descending ? kb < ka : ka < kb;
  });
  return items;
}

// The tags of a bare repository, loose and packed.
std::set<std::string> GitTags(const std::filesystem::path& repo) {
  std::set<std::string> tags;
  std::error_code ec;
  const std::filesystem::path loose = repo / "refs" / "tags";
  for (std::filesystem::recursive_directory_iterator it(loose, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) tags.insert(it->path().lexically_relative(loose).string());
  }
  std::ifstream packed(repo / "packed-refs");
  for (std::string line; std::getline(packed, line);) {
    const size_t at = line.find(" refs/tags/");
    if (at != std::string::npos && !line.starts_with("#"))
      tags.insert(line.substr(at + std::string_view(" refs/tags/").size()));
  }
  return tags;
}

// What the token may not read: "issues" or "pulls", by the path asked.
std::string KindOf(const std::string& rest) {
  if (rest.starts_with("issues")) return "issues";
  if (rest.starts_with("pulls")) return "pulls";
  return "";
}

}  // namespace

std::string Stamp(int64_t n) {
  const auto t = text::ParseRFC3339("2026-01-01T00:00:00Z").value() + std::chrono::seconds(n);
  return text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), text::Zone::kUTC);
}

void FakeHub::HandleMetadata(const httplib::Request& req, httplib::Response& res,
                             const std::string& owner, const std::string& name,
                             const std::string& rest) {
  const std::string base = URL();
  const std::string api = base + "/repos/" + owner + "/" + name;
  const std::string html_base = base + "/" + owner + "/" + name;
  std::unique_lock lock(state_->mu);
  auto repo = state_->repos.find(Lower(owner + "/" + name));
  const std::string auth = req.get_header_value("Authorization");
  const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
  if (repo == state_->repos.end() || (repo->second.is_private && !Live(*state_, token)))
    return lock.unlock(), SendMessage(res, 404, "Not Found");
  if (const auto denied = state_->denied.find(token); denied != state_->denied.end()) {
    const std::string kind = KindOf(rest);
    if (std::ranges::find(denied->second, kind) != denied->second.end())
      return lock.unlock(), SendMessage(res, 403, "Resource not accessible by integration");
  }
  const Metadata m = state_->metadata[repo->first];
  const bool has_git = repo->second.has_git;
  // Pull requests name their repository in full.
  const json repo_json = rest == "pulls" ? RepoJSON(base, root_, repo->second) : json();
  const auto now = std::chrono::system_clock::now();
  if (state_->rate_remaining == 0 && now < state_->rate_reset) {
    res.set_header("X-RateLimit-Limit", "5000");
    res.set_header("X-RateLimit-Remaining", "0");
    res.set_header("X-RateLimit-Reset",
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                      state_->rate_reset.time_since_epoch())
                                      .count()));
    return lock.unlock(), SendMessage(res, 403, "API rate limit exceeded");
  }
  lock.unlock();

  std::map<int64_t, int> comment_counts;
  for (const Comment& c : m.comments) {
    if (!c.review) ++comment_counts[c.number];
  }
  const std::function<json(const Release&)> release_json = [&](const Release& r) {
    json assets = json::array();
    for (const Asset& asset : r.assets) {
      assets.push_back(AssetJSON(base, owner, name, r.tag, asset));
    }
    const std::string url = api + "/releases/" + std::to_string(r.id);
    return json{{"id", r.id},
                {"node_id", NodeID("Release", r.id)},
                {"tag_name", r.tag},
                {"target_commitish", "main"},
                {"name", r.name},
                {"body", r.body},
                {"draft", false},
                {"prerelease", false},
                {"author", UserJSON(base, r.author, AccountID(r.author))},
                {"created_at", Stamp(0)},
                {"published_at", Stamp(0)},
                {"url", url},
                {"html_url", html_base + "/releases/tag/" + url::PathEscape(r.tag)},
                {"assets_url", url + "/assets"},
                {"upload_url", base + "/uploads/repos/" + owner + "/" + name + "/releases/" +
                                   std::to_string(r.id) + "/assets{?name,label}"},
                {"tarball_url", api + "/tarball/" + url::PathEscape(r.tag)},
                {"zipball_url", api + "/zipball/" + url::PathEscape(r.tag)},
                {"assets", assets}};
  };

  const auto number_of = [](const Issue& i) { return i.number; };
  const auto id_of = [](const Comment& c) { return c.id; };
  std::string number;
  if (rest == "issues" || rest == "pulls") {
    std::vector<Issue> items;
    const std::string state = Param(req, "state", "open");
    for (const Issue& issue : m.issues) {
      if ((rest == "issues" || issue.pull) && (state == "all" || state == issue.state))
        items.push_back(issue);
    }
    if (rest == "pulls") {
      // The pulls list has no since.
      httplib::Request unfiltered = req;
      unfiltered.params.erase("since");
      items = Arrange<Issue>(std::move(items), unfiltered, Param(req, "sort", "") == "updated",
                             number_of);
      SendPage<Issue>(
          URL(), req, res, items, [&](const Issue& p) { return PullJSON(base, api, repo_json, p); },
          "");
    } else {
      items = Arrange<Issue>(std::move(items), req, Param(req, "sort", "") == "updated", number_of);
      SendPage<Issue>(
          URL(), req, res, items,
          [&](const Issue& i) {
            return IssueJSON(base, api, html_base, i, comment_counts[i.number]);
          },
          "");
    }
  } else if (rest == "issues/comments" || rest == "pulls/comments") {
    std::vector<Comment> items;
    for (const Comment& c : m.comments) {
      if (c.review == (rest == "pulls/comments")) items.push_back(c);
    }
    items = Arrange<Comment>(std::move(items), req, Param(req, "sort", "") == "updated", id_of);
    SendPage<Comment>(
        URL(), req, res, items,
        [&](const Comment& c) { return CommentJSON(base, api, html_base, c); }, "");
  } else if (RE2::FullMatch(rest, R"(pulls/(\d+)/reviews)", &number)) {
    std::vector<Review> items;
    for (const Review& r : m.reviews) {
      if (std::to_string(r.number) == number) items.push_back(r);
    }
    SendPage<Review>(
        URL(), req, res, items,
        [&](const Review& r) {
          const std::string pull = api + "/pulls/" + number;
          const std::string html =
              html_base + "/pull/" + number + "#pullrequestreview-" + std::to_string(r.id);
          return json{{"id", r.id},
                      {"node_id", NodeID("PullRequestReview", r.id)},
                      {"state", r.state},
                      {"body", r.body},
                      {"user", AuthorJSON(base)},
                      {"commit_id", CommitID("topic-" + number)},
                      {"author_association", "OWNER"},
                      {"submitted_at", Stamp(0)},
                      {"html_url", html},
                      {"pull_request_url", pull},
                      {"_links", {{"html", {{"href", html}}}, {"pull_request", {{"href", pull}}}}}};
        },
        "");
  } else if (std::string asset_id; RE2::FullMatch(rest, R"(releases/assets/(\d+))", &asset_id)) {
    HandleAsset(req, res, owner, name, m, text::ParseDecimal(asset_id).value_or(0));
  } else if (rest == "releases") {
    if (RefusedPastCap(req, res, kReleasesCap,
                       "https://docs.github.com/rest/releases/releases#list-releases"))
      return;
    std::vector<Release> items = m.releases;
    std::ranges::sort(items, [](const Release& a, const Release& b) { return a.id > b.id; });
    SendPage<Release>(URL(), req, res, items, release_json, "");
  } else if (std::string tag; RE2::FullMatch(rest, R"(releases/tags/(.+))", &tag)) {
    const auto release = std::ranges::find(m.releases, tag, &Release::tag);
    if (release == m.releases.end()) return SendMessage(res, 404, "Not Found");
    SendJSON(res, 200, release_json(*release));
  } else if (rest == "tags") {
    // Publishing a release makes its tag: the git repository's tags and
    // those of the releases.
    std::set<std::string> names = has_git ? GitTags(RepoDir(owner, name)) : std::set<std::string>{};
    for (const Release& r : m.releases) names.insert(r.tag);
    const std::vector<std::string> items(names.rbegin(), names.rend());
    SendPage<std::string>(
        URL(), req, res, items,
        [&api](const std::string& t) {
          // The commit is named by a stand-in: the worker reads only the name.
          const std::string sha = crypto::Sha256Hex(t).substr(0, 40);
          return json{
              {"name", t},
              {"commit", {{"sha", sha}, {"url", api + "/commits/" + sha}}},
              {"zipball_url", api + "/zipball/" + url::PathEscape(t)},
              {"tarball_url", api + "/tarball/" + url::PathEscape(t)},
              {"node_id", NodeID("Ref", static_cast<int64_t>(std::hash<std::string>{}(t) >> 1))}};
        },
        "");
  } else if (rest == "labels") {
    SendPage<Label>(
        URL(), req, res, m.labels,
        [&](const Label& l) {
          return json{{"id", l.id},
                      {"node_id", NodeID("Label", l.id)},
                      {"url", api + "/labels/" + l.name},
                      {"name", l.name},
                      {"color", l.color},
                      {"description", nullptr},
                      {"default", false},
                      {"archived_at", nullptr},
                      {"archived_by", nullptr}};
        },
        "");
  } else if (rest == "milestones") {
    std::vector<Milestone> items;
    const std::string state = Param(req, "state", "open");
    for (const Milestone& ms : m.milestones) {
      if (state == "all" || state == ms.state) items.push_back(ms);
    }
    SendPage<Milestone>(
        URL(), req, res, items,
        [&](const Milestone& ms) {
          const std::string url = api + "/milestones/" + std::to_string(ms.number);
          return json{{"id", ms.id},
                      {"node_id", NodeID("Milestone", ms.id)},
                      {"number", ms.number},
                      {"title", ms.title},
                      {"description", nullptr},
                      {"state", ms.state},
                      {"creator", AuthorJSON(base)},
                      {"open_issues", 0},
                      {"closed_issues", 0},
                      {"created_at", Stamp(0)},
                      {"updated_at", Stamp(0)},
                      {"closed_at", ClosedAt(ms.state, Stamp(0))},
                      {"due_on", nullptr},
                      {"url", url},
                      {"html_url", html_base + "/milestone/" + std::to_string(ms.number)},
                      {"labels_url", url + "/labels"}};
        },
        "");
  } else {
    return SendMessage(res, 404, "Not Found");
  }

  // The entity tag names the answer to this token (GitHub's belong to the
  // token that asked); asked again with it, an unchanged answer is a 304
  // without a body, and costs nothing of the rate limit.
  const std::string etag =
      "W/\"" +
      crypto::Sha256Hex(auth + "\n" + res.body + res.get_header_value("Link")).substr(0, 32) + "\"";
  res.set_header("ETag", etag);
  res.set_header("X-RateLimit-Limit", "5000");
  if (req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    res.body.clear();
    return;
  }
  std::lock_guard relock(state_->mu);
  if (state_->rate_remaining > 0) --state_->rate_remaining;
  res.set_header("X-RateLimit-Remaining",
                 std::to_string(state_->rate_remaining < 0 ? 4999 : state_->rate_remaining));
}

void FakeHub::SetMetadata(const std::string& owner, const std::string& name, Metadata metadata) {
  std::lock_guard lock(state_->mu);
  state_->metadata[Lower(owner + "/" + name)] = std::move(metadata);
}

void FakeHub::EditMetadata(const std::string& owner, const std::string& name,
                           const std::function<void(Metadata&)>& edit) {
  std::lock_guard lock(state_->mu);
  edit(state_->metadata[Lower(owner + "/" + name)]);
}

void FakeHub::DenyMetadata(const std::string& token, const std::string& kind) {
  std::lock_guard lock(state_->mu);
  state_->denied[token].push_back(kind);
}

void FakeHub::SetRateLimit(int64_t remaining, std::chrono::seconds reset_in) {
  std::lock_guard lock(state_->mu);
  state_->rate_remaining = remaining;
  state_->rate_reset = std::chrono::system_clock::now() + reset_in;
}

void FakeHub::GenerateMetadata(const std::string& owner, int issues, int pulls, int comments) {
  std::lock_guard lock(state_->mu);
  for (const auto& [key, repo] : state_->repos) {
    if (Lower(repo.owner) != Lower(owner)) continue;
    Metadata m;
    int64_t tick = 0, id = 1;
    for (int i = 1; i <= issues + pulls; ++i) {
      const bool pull = i > issues;
      m.issues.push_back({i, (pull ? "Change " : "Problem ") + std::to_string(i),
                          std::string(400, 'x'), i % 3 == 0 ? "closed" : "open", pull,
                          Stamp(++tick)});
      if (pull) m.reviews.push_back({id++, i, "APPROVED", "Looks right."});
    }
    for (int c = 0; c < comments; ++c) {
      const int64_t on = c % (issues + pulls) + 1;
      const bool review = on > issues && c % 2 == 0;
      m.comments.push_back({id++, on, review, std::string(200, 'c'), Stamp(++tick)});
    }
    m.labels = {{id++, "bug", "d73a4a"}, {id++, "enhancement", "a2eeef"}};
    m.milestones = {{id++, 1, "First", "open"}};
    m.releases = {{id++, "v1.0.0", "First release", "Notes."}};
    state_->metadata[key] = std::move(m);
  }
}

}  // namespace stw::fakehub
