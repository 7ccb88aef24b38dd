#include "tools/fakehub/metadata_objects.h"

#include <utility>

#include "tools/fakehub/objects.h"

namespace stw::fakehub {
namespace {

// A branch of a pull request: its name, a commit and the repository.
json BranchJSON(const json& repo, const std::string& ref) {
  const std::string owner = repo["owner"]["login"];
  return json{{"label", owner + ":" + ref},
              {"ref", ref},
              {"sha", CommitID(repo["full_name"].get<std::string>() + ":" + ref)},
              {"user", repo["owner"]},
              {"repo", repo}};
}

}  // namespace

json AuthorJSON(const std::string& base) { return UserJSON(base, "octo", 1); }

json ClosedAt(const std::string& state, const std::string& updated_at) {
  return state == "closed" ? json(updated_at) : json(nullptr);
}

json IssueJSON(const std::string& base, const std::string& api, const std::string& html_base,
               const Issue& issue, int comments) {
  const std::string url = api + "/issues/" + std::to_string(issue.number);
  const std::string html =
      html_base + (issue.pull ? "/pull/" : "/issues/") + std::to_string(issue.number);
  json out{{"id", issue.number * 100 + 1},
           {"node_id", NodeID("Issue", issue.number * 100 + 1)},
           {"number", issue.number},
           {"title", issue.title},
           {"body", issue.body},
           {"state", issue.state},
           {"locked", false},
           {"user", AuthorJSON(base)},
           {"labels", json::array()},
           {"assignee", nullptr},
           {"assignees", json::array()},
           {"milestone", nullptr},
           {"comments", comments},
           {"author_association", "OWNER"},
           {"created_at", Stamp(0)},
           {"updated_at", issue.updated_at},
           {"closed_at", ClosedAt(issue.state, issue.updated_at)},
           {"url", url},
           {"repository_url", api},
           {"labels_url", url + "/labels{/name}"},
           {"comments_url", url + "/comments"},
           {"events_url", url + "/events"},
           {"html_url", html}};
  if (issue.pull) {
    out["pull_request"] = {{"url", api + "/pulls/" + std::to_string(issue.number)},
                           {"html_url", html},
                           {"diff_url", html + ".diff"},
                           {"patch_url", html + ".patch"},
                           {"merged_at", nullptr}};
  }
  return out;
}

json PullJSON(const std::string& base, const std::string& api, const json& repo,
              const Issue& pull) {
  const std::string n = std::to_string(pull.number);
  const std::string url = api + "/pulls/" + n;
  const std::string html = repo["html_url"].get<std::string>() + "/pull/" + n;
  const std::string issue = api + "/issues/" + n;
  const auto link = [](const std::string& href) { return json{{"href", href}}; };
  json head = BranchJSON(repo, "topic-" + n);
  const std::string statuses = api + "/statuses/" + head["sha"].get<std::string>();
  return json{{"id", pull.number * 100 + 2},
              {"node_id", NodeID("PullRequest", pull.number * 100 + 2)},
              {"number", pull.number},
              {"title", pull.title},
              {"body", pull.body},
              {"state", pull.state},
              {"locked", false},
              {"draft", false},
              {"user", AuthorJSON(base)},
              {"labels", json::array()},
              {"assignee", nullptr},
              {"assignees", json::array()},
              {"requested_reviewers", json::array()},
              {"requested_teams", json::array()},
              {"milestone", nullptr},
              {"head", std::move(head)},
              {"base", BranchJSON(repo, "main")},
              {"merged_at", nullptr},
              {"merge_commit_sha", nullptr},
              {"auto_merge", nullptr},
              {"author_association", "OWNER"},
              {"created_at", Stamp(0)},
              {"updated_at", pull.updated_at},
              {"closed_at", ClosedAt(pull.state, pull.updated_at)},
              {"url", url},
              {"html_url", html},
              {"diff_url", html + ".diff"},
              {"patch_url", html + ".patch"},
              {"issue_url", issue},
              {"commits_url", url + "/commits"},
              {"review_comments_url", url + "/comments"},
              {"review_comment_url", api + "/pulls/comments{/number}"},
              {"comments_url", issue + "/comments"},
              {"statuses_url", statuses},
              {"_links",
               {{"self", link(url)},
                {"html", link(html)},
                {"issue", link(issue)},
                {"comments", link(issue + "/comments")},
                {"review_comments", link(url + "/comments")},
                {"review_comment", link(api + "/pulls/comments{/number}")},
                {"commits", link(url + "/commits")},
                {"statuses", link(statuses)}}}};
}

json CommentJSON(const std::string& base, const std::string& api, const std::string& html_base,
                 const Comment& c) {
  const std::string n = std::to_string(c.number);
  json out{{"id", c.id},
           {"body", c.body},
           {"user", AuthorJSON(base)},
           {"author_association", "OWNER"},
           {"created_at", Stamp(0)},
           {"updated_at", c.updated_at}};
  if (c.review) {
    const std::string url = api + "/pulls/comments/" + std::to_string(c.id);
    const std::string html = html_base + "/pull/" + n + "#discussion_r" + std::to_string(c.id);
    const std::string pull = api + "/pulls/" + n;
    out["node_id"] = NodeID("PullRequestReviewComment", c.id);
    out["url"] = url;
    out["html_url"] = html;
    out["path"] = "main.c";
    out["diff_hunk"] = "@@ -1 +1 @@";
    out["commit_id"] = CommitID("topic-" + n);
    out["original_commit_id"] = CommitID("topic-" + n);
    out["pull_request_review_id"] = nullptr;
    out["pull_request_url"] = pull;
    out["_links"] = {
        {"self", {{"href", url}}}, {"html", {{"href", html}}}, {"pull_request", {{"href", pull}}}};
  } else {
    out["node_id"] = NodeID("IssueComment", c.id);
    out["url"] = api + "/issues/comments/" + std::to_string(c.id);
    out["html_url"] = html_base + "/issues/" + n + "#issuecomment-" + std::to_string(c.id);
    out["issue_url"] = api + "/issues/" + n;
  }
  return out;
}

}  // namespace stw::fakehub
