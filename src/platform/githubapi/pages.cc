#include <future>
#include <set>

#include "platform/githubapi/githubapi.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::githubapi {
namespace {

// Joins and cleans a path: "." and ".." segments and repeated "/" go away.
std::string CleanPath(std::string_view path) {
  std::vector<std::string> parts;
  for (const auto& part : text::Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The scheme, user information and host of u.
std::string Origin(const url::URL& u) {
  url::URL origin;
  origin.scheme = u.scheme;
  origin.user = u.user;
  origin.host = u.host;
  return origin.String();
}

// Resolves a link against the page it came from.
Result<url::URL> Resolve(const url::URL& current, std::string_view link) {
  STW_ASSIGN_OR_RETURN(url::URL ref, url::Parse(link));
  if (!ref.scheme.empty()) return ref;
  url::URL out = current;
  out.raw_query = ref.raw_query;
  out.force_query = ref.force_query;
  out.fragment.clear();
  if (!ref.host.empty() || std::string_view(link).starts_with("//")) {
    out.host = ref.host;
    out.path = ref.path;
    out.raw_path = ref.raw_path;
    return out;
  }
  if (ref.path.empty()) return out;
  if (ref.path.starts_with("/")) {
    out.path = CleanPath(ref.path);
  } else {
    const size_t slash = current.path.rfind('/');
    out.path =
        CleanPath(current.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + ref.path);
  }
  out.raw_path.clear();
  return out;
}

Status PathWithoutQuery(std::string_view path) {
  if (path.find_first_of("?#") == std::string_view::npos) return Ok();
  return Fail(
      Errorf("githubapi: pass query parameters in query, not in path {}", text::Quote(path)));
}

}  // namespace

std::string Client::Endpoint(std::string_view path, const Query& query) const {
  std::string out = Origin(base_) + CleanPath(base_.EscapedPath() + "/" + std::string(path));
  std::string encoded;
  for (const auto& [key, values] : query) {  // a std::map: keys in sorted order
    for (const auto& value : values) {
      encoded +=
          (encoded.empty() ? "" : "&") + url::QueryEscape(key) + "=" + url::QueryEscape(value);
    }
  }
  if (!encoded.empty()) out += "?" + encoded;
  return out;
}

std::string NextLink(std::string_view header) {
  for (const auto& entry : text::Split(header, ',')) {
    const auto pieces = text::Split(entry, ';');
    const std::string_view target = text::TrimSpace(pieces[0]);
    if (target.size() < 2 || target.front() != '<' || target.back() != '>') continue;
    for (size_t i = 1; i < pieces.size(); ++i) {
      const size_t eq = pieces[i].find('=');
      if (eq == std::string::npos) continue;
      if (text::ToLower(text::TrimSpace(std::string_view(pieces[i]).substr(0, eq))) != "rel")
        continue;
      std::string_view value = text::TrimSpace(std::string_view(pieces[i]).substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      for (const auto& word : text::Split(value, ' ')) {
        if (text::ToLower(text::TrimSpace(word)) == "next") {
          return std::string(target.substr(1, target.size() - 2));
        }
      }
    }
  }
  return "";
}

Result<std::string> Client::OnAPIHost(const std::string& current, std::string_view link,
                                      std::string_view what) const {
  auto here = url::Parse(current);
  if (!here) return Fail(here.error());
  auto next = Resolve(*here, link);
  if (!next) {
    return Fail(Errorf("githubapi: invalid {} {}: {}", what, text::Quote(url::RedactText(link)),
                       next.error()));
  }
  // The token must never go to another host.
  if (next->scheme != base_.scheme || next->host != base_.host) {
    return Fail(Errorf("githubapi: refusing {} to {}://{}", what, next->scheme, next->host));
  }
  return next->String();
}

Result<std::string> Client::NextPage(const std::string& current,
                                     const http::Response& response) const {
  const std::string link = NextLink(response.Get("Link"));
  if (link.empty()) return std::string();
  return OnAPIHost(current, link, "pagination link");
}

Result<Page> Client::PageAt(const Context& ctx, const std::string& url, std::string_view etag,
                            const TokenSource& token) {
  STW_ASSIGN_OR_RETURN(Answer answer, Get(ctx, url, etag, token));
  Page page;
  page.NotModified = answer.response.status == 304;
  page.ETag = answer.response.Get("ETag");
  if (page.NotModified) return page;
  STW_ASSIGN_OR_RETURN(page.Next, NextPage(url, answer.response));
  page.Body = std::move(answer.body);
  return page;
}

Result<Page> Client::FirstPage(const Context& ctx, std::string_view path, const Query& query,
                               std::string_view etag, const TokenSource& token) {
  STW_TRY(PathWithoutQuery(path));
  return PageAt(ctx, Endpoint(path, query), etag, token);
}

Result<Page> Client::NextPageOf(const Context& ctx, const std::string& next,
                                const TokenSource& token) {
  return PageAt(ctx, next, {}, token);
}

Status Client::ListPages(const Context& ctx, std::string_view path, const Query& query,
                         const std::function<Status(const std::string& body)>& page) {
  STW_TRY(PathWithoutQuery(path));
  Query first = query;
  if (auto it = first.find("per_page");
      it == first.end() || it->second.empty() || it->second[0].empty()) {
    first["per_page"] = {"100"};
  }
  // Each page is decoded while the next one is fetched; pages still reach
  // the page operation one at a time and in order, and the first failure in
  // page order is the one returned.
  std::future<Status> decoding;
  const auto finish_decoding = [&decoding]() -> Status {
    return decoding.valid() ? decoding.get() : Ok();
  };
  std::string next = Endpoint(path, first);
  std::set<std::string> seen;
  for (int number = 1; !next.empty(); ++number) {
    Status fetched = Ok();
    Answer answer;
    if (number > kMaxPages) {
      fetched = Fail(Errorf("githubapi: {} has more than {} pages", path, kMaxPages));
    } else if (!seen.insert(next).second) {
      fetched = Fail(Errorf("githubapi: pagination loop at {}", url::RedactText(next)));
    } else if (auto got = Get(ctx, next)) {
      answer = std::move(*got);
    } else {
      fetched = Fail(got.error());
    }
    std::string following;
    if (fetched) {
      if (auto link = NextPage(next, answer.response)) {
        following = std::move(*link);
      } else {
        fetched = Fail(link.error());
      }
    }
    STW_TRY(finish_decoding());
    if (!fetched) return fetched;
    decoding = std::async(
        std::launch::async,
        [&page, body = std::move(answer.body), shown = url::RedactText(next)]() -> Status {
          if (auto decoded = page(body); !decoded) {
            return Fail(Errorf("githubapi: decode {}: {}", shown, decoded.error()));
          }
          return Ok();
        });
    next = std::move(following);
  }
  return finish_decoding();
}

}  // namespace stw::githubapi
