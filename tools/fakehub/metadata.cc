// The fake GitHub's issues, pull requests, comments, reviews, releases,
// labels and milestones: sorted, filtered by since, paginated with Link,
// tagged with an ETag answered by 304, refused per token, and rate limited.
#include <re2/re2.h>

#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/text/rfc3339.h"
#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

using namespace std::chrono_literals;

std::string Param(const httplib::Request& req, const std::string& name, std::string fallback) {
  return req.has_param(name) ? req.get_param_value(name) : std::move(fallback);
}

json User() { return json{{"login", "octo"}, {"id", 1}}; }

json IssueJSON(const std::string& api, const Issue& issue, int comments) {
  json out{
      {"id", issue.number * 100 + 1},   {"number", issue.number},
      {"title", issue.title},           {"body", issue.body},
      {"state", issue.state},           {"user", User()},
      {"comments", comments},           {"created_at", Stamp(0)},
      {"updated_at", issue.updated_at}, {"url", api + "/issues/" + std::to_string(issue.number)}};
  if (issue.pull) out["pull_request"] = {{"url", api + "/pulls/" + std::to_string(issue.number)}};
  return out;
}

json PullJSON(const std::string& api, const Issue& pull) {
  return json{{"id", pull.number * 100 + 2},
              {"number", pull.number},
              {"title", pull.title},
              {"body", pull.body},
              {"state", pull.state},
              {"user", User()},
              {"head", {{"ref", "topic-" + std::to_string(pull.number)}}},
              {"base", {{"ref", "main"}}},
              {"merged_at", nullptr},
              {"created_at", Stamp(0)},
              {"updated_at", pull.updated_at},
              {"url", api + "/pulls/" + std::to_string(pull.number)}};
}

json CommentJSON(const std::string& api, const Comment& c) {
  json out{{"id", c.id},
           {"body", c.body},
           {"user", User()},
           {"created_at", Stamp(0)},
           {"updated_at", c.updated_at}};
  if (c.review) {
    out["path"] = "main.c";
    out["pull_request_url"] = api + "/pulls/" + std::to_string(c.number);
  } else {
    out["issue_url"] = api + "/issues/" + std::to_string(c.number);
  }
  return out;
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
  const std::string api = URL() + "/repos/" + owner + "/" + name;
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
          URL(), req, res, items, [&api](const Issue& p) { return PullJSON(api, p); }, "");
    } else {
      items = Arrange<Issue>(std::move(items), req, Param(req, "sort", "") == "updated", number_of);
      SendPage<Issue>(
          URL(), req, res, items,
          [&](const Issue& i) { return IssueJSON(api, i, comment_counts[i.number]); }, "");
    }
  } else if (rest == "issues/comments" || rest == "pulls/comments") {
    std::vector<Comment> items;
    for (const Comment& c : m.comments) {
      if (c.review == (rest == "pulls/comments")) items.push_back(c);
    }
    items = Arrange<Comment>(std::move(items), req, Param(req, "sort", "") == "updated", id_of);
    SendPage<Comment>(
        URL(), req, res, items, [&api](const Comment& c) { return CommentJSON(api, c); }, "");
  } else if (RE2::FullMatch(rest, R"(pulls/(\d+)/reviews)", &number)) {
    std::vector<Review> items;
    for (const Review& r : m.reviews) {
      if (std::to_string(r.number) == number) items.push_back(r);
    }
    SendPage<Review>(
        URL(), req, res, items,
        [](const Review& r) {
          return json{{"id", r.id},
                      {"state", r.state},
                      {"body", r.body},
                      {"user", User()},
                      {"submitted_at", Stamp(0)}};
        },
        "");
  } else if (std::string asset_id; RE2::FullMatch(rest, R"(releases/assets/(\d+))", &asset_id)) {
    HandleAsset(req, res, owner, name, m, text::ParseDecimal(asset_id).value_or(0));
  } else if (rest == "releases") {
    std::vector<Release> items = m.releases;
    std::ranges::sort(items, [](const Release& a, const Release& b) { return a.id > b.id; });
    SendPage<Release>(
        URL(), req, res, items,
        [&](const Release& r) {
          json assets = json::array();
          for (const Asset& asset : r.assets) {
            assets.push_back(
                {{"id", asset.id},
                 {"name", asset.name},
                 {"label", nullptr},
                 {"content_type", asset.content_type},
                 {"state", "uploaded"},
                 {"size", asset.size},
                 {"download_count", 0},
                 {"created_at", asset.updated_at},
                 {"updated_at", asset.updated_at},
                 {"url", api + "/releases/assets/" + std::to_string(asset.id)},
                 {"browser_download_url", URL() + "/" + owner + "/" + name + "/releases/download/" +
                                              r.tag + "/" + asset.name}});
          }
          return json{{"id", r.id},
                      {"tag_name", r.tag},
                      {"name", r.name},
                      {"body", r.body},
                      {"draft", false},
                      {"prerelease", false},
                      {"created_at", Stamp(0)},
                      {"assets", assets}};
        },
        "");
  } else if (rest == "labels") {
    SendPage<Label>(
        URL(), req, res, m.labels,
        [](const Label& l) {
          return json{{"id", l.id}, {"name", l.name}, {"color", l.color}, {"description", nullptr}};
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
        [](const Milestone& ms) {
          return json{
              {"id", ms.id}, {"number", ms.number}, {"title", ms.title}, {"state", ms.state}};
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
