#include "services/stowline-worker/metadata/page.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/text/html.h"
#include "platform/text/json_unicode.h"
#include "platform/text/strings.h"

namespace stw::metadata {
namespace {

using json = nlohmann::json;

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body { font-family: system-ui, sans-serif; max-width: 62em; margin: auto; padding: 1em; color: #222; }
nav a { margin-right: 1em; }
.item { border-top: 1px solid #ccc; padding: 0.6em 0; }
.meta { color: #555; font-size: 90%; }
.reply { margin: 0.4em 0 0.4em 1.5em; border-left: 3px solid #ddd; padding-left: 0.8em; }
pre { white-space: pre-wrap; word-wrap: break-word; font-family: inherit; margin: 0.3em 0; }
</style>
)";

// A member as text: a string as it is, a number or boolean written out,
// anything else empty.
std::string Text(const json& object, const char* name) {
  if (!object.is_object()) return "";
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_primitive()) return it->dump();
  return "";
}

// Who wrote an entry: GitHub names them "user", and a release's "author".
std::string Login(const json& object) {
  if (!object.is_object()) return "";
  for (const char* member : {"user", "author"}) {
    const auto it = object.find(member);
    if (it != object.end() && it->is_object()) return Text(*it, "login");
  }
  return "";
}

// A document as the page shows it: what is not Unicode in GitHub's text (half
// a surrogate pair, bytes that are not UTF-8) becomes U+FFFD; null when it
// is not JSON.
json Shown(std::string_view content) {
  return json::parse(text::ReplaceInvalidUnicodeInJSON(content), nullptr, false);
}

std::string Byline(const json& entry, const char* time) {
  std::string who = Login(entry);
  std::string line = who.empty() ? "" : text::EscapeHTML(who);
  if (const std::string when = Text(entry, time); !when.empty())
    line += (line.empty() ? "" : " on ") + text::EscapeHTML(when);
  return "<p class=\"meta\">" + line + "</p>\n";
}

std::string Body(const json& entry) {
  const std::string body = Text(entry, "body");
  return body.empty() ? "" : "<pre>" + text::EscapeHTML(body) + "</pre>\n";
}

void Replies(std::string& out, const json& doc, const char* member, const char* time,
             const char* heading) {
  const auto it = doc.find(member);
  if (it == doc.end() || !it->is_array()) return;
  for (const json& reply : *it) {
    out += "<div class=\"reply\">";
    std::string what = heading;
    if (const std::string state = Text(reply, "state"); !state.empty()) what += " " + state;
    if (const std::string path = Text(reply, "path"); !path.empty()) what += " on " + path;
    if (!what.empty()) out += "<p class=\"meta\"><b>" + text::EscapeHTML(what) + "</b></p>";
    out += Byline(reply, time) + Body(reply) + "</div>\n";
  }
}

// The documents below dir, in the order of their numbers.
std::vector<std::pair<int64_t, json>> Numbered(const Files& files, std::string_view dir) {
  std::vector<std::pair<int64_t, json>> out;
  for (const auto& [name, content] : files) {
    if (!name.starts_with(dir) || !name.ends_with(".json")) continue;
    const auto number =
        text::ParseDecimal(std::string_view(name).substr(dir.size(), name.size() - dir.size() - 5));
    json doc = Shown(content);
    if (!number || !doc.is_object()) continue;
    out.emplace_back(*number, std::move(doc));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void Threads(std::string& out, const Files& files, std::string_view dir, const char* main,
             const char* id_prefix) {
  for (const auto& [number, doc] : Numbered(files, dir)) {
    const json& item = doc.contains(main) ? doc[main] : json();
    out += "<div class=\"item\" id=\"" + std::string(id_prefix) + std::to_string(number) + "\">\n";
    out += "<h3>#" + std::to_string(number) + " " + text::EscapeHTML(Text(item, "title")) +
           " <span class=\"meta\">" + text::EscapeHTML(Text(item, "state")) + "</span></h3>\n";
    out += Byline(item, "created_at") + Body(item);
    Replies(out, doc, "comments", "created_at", "");
    Replies(out, doc, "reviews", "submitted_at", "Review");
    Replies(out, doc, "review_comments", "created_at", "Review comment");
    out += "</div>\n";
  }
}

json Listing(const Files& files, const std::string& name) {
  const auto it = files.find(name);
  if (it == files.end()) return json::array();
  json list = Shown(it->second);
  return list.is_array() ? list : json::array();
}

}  // namespace

std::string RenderPage(std::string_view repository, const Files& files) {
  const std::string name = text::EscapeHTML(repository);
  std::string out(kHead);
  out += "<title>" + name + ": issues, pull requests and releases</title>\n</head>\n<body>\n";
  out += "<h1>" + name + "</h1>\n";
  out +=
      "<p class=\"meta\">A backup of the project around the code; search it with your browser's find.</p>\n";
  out +=
      "<nav><a href=\"#issues\">Issues</a> <a href=\"#pulls\">Pull requests</a> <a href=\"#releases\">Releases</a> <a href=\"#labels\">Labels</a> <a href=\"#milestones\">Milestones</a></nav>\n";
  out += "<h2 id=\"issues\">Issues</h2>\n";
  Threads(out, files, "issues/", "issue", "issue-");
  out += "<h2 id=\"pulls\">Pull requests</h2>\n";
  Threads(out, files, "pulls/", "pull", "pull-");
  out += "<h2 id=\"releases\">Releases</h2>\n";
  for (const json& release : Listing(files, "releases.json")) {
    out += "<div class=\"item\"><h3>" + text::EscapeHTML(Text(release, "tag_name")) + " " +
           text::EscapeHTML(Text(release, "name")) + "</h3>\n" + Byline(release, "created_at") +
           Body(release) + "</div>\n";
  }
  out += "<h2 id=\"labels\">Labels</h2>\n<ul>\n";
  for (const json& label : Listing(files, "labels.json")) {
    std::string line = text::EscapeHTML(Text(label, "name"));
    if (const std::string about = Text(label, "description"); !about.empty())
      line += ": " + text::EscapeHTML(about);
    out += "<li>" + line + "</li>\n";
  }
  out += "</ul>\n<h2 id=\"milestones\">Milestones</h2>\n<ul>\n";
  for (const json& milestone : Listing(files, "milestones.json")) {
    out += "<li>" + text::EscapeHTML(Text(milestone, "title")) + " <span class=\"meta\">" +
           text::EscapeHTML(Text(milestone, "state")) + "</span>";
    if (const std::string about = Text(milestone, "description"); !about.empty())
      out += "<pre>" + text::EscapeHTML(about) + "</pre>";
    out += "</li>\n";
  }
  out += "</ul>\n</body>\n</html>\n";
  return out;
}

}  // namespace stw::metadata
