// The GitHub REST client: GET requests with the API's headers and a token,
// Link-header pagination with loop and size guards, rate limits waited out
// across the calls of one client, bounded retries of passing failures, and
// typed errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/githubapi/pacer.h"
#include "platform/httpclient/httpclient.h"
#include "platform/url/url.h"

namespace stw::githubapi {

inline constexpr std::string_view kDefaultBaseURL = "https://api.github.com";
inline constexpr std::string_view kDefaultUserAgent = "stowline-automation-system";

inline constexpr Sentinel ErrUnauthorized{"github: unauthorized"};
inline constexpr Sentinel ErrForbidden{"github: forbidden"};
inline constexpr Sentinel ErrNotFound{"github: not found"};
inline constexpr Sentinel ErrRateLimited{"github: rate limited"};
inline constexpr Sentinel ErrResponseTooLarge{"response larger than 16777216 bytes"};

inline constexpr int64_t kMaxBody = int64_t{16} * 1024 * 1024;
inline constexpr int kMaxPages = 1000;

using TimePoint = std::chrono::system_clock::time_point;

struct Owner {
  std::string Login;
  std::string Type;  // "User" or "Organization"
  bool operator==(const Owner&) const = default;
};

struct Repository {
  int64_t ID = 0;
  std::string FullName;
  std::string Name;
  githubapi::Owner Owner;
  bool Private = false;
  std::string Visibility;
  bool Fork = false;
  bool Archived = false;
  bool Disabled = false;
  bool HasWiki = false;  // whether GitHub offers the repository a wiki (it may have no pages)
  int64_t Size = 0;      // in units of 1024 bytes
  std::string DefaultBranch;
  std::optional<TimePoint> PushedAt;
  std::string CloneURL;
  std::string SSHURL;
  std::string HTMLURL;
  bool operator==(const Repository&) const = default;
};

// A gist as GitHub's gist lists give it.
struct Gist {
  std::string ID;
  std::string OwnerLogin;
  bool Public = false;  // a secret gist is not
  std::optional<TimePoint> UpdatedAt;
  std::string GitPullURL;
  std::string HTMLURL;
  bool operator==(const Gist&) const = default;
};

struct User {
  std::string Login;
  int64_t ID = 0;
};

struct Installation {
  int64_t ID = 0;
  githubapi::Owner Account;
  std::string AppSlug;
  std::string RepositorySelection;
};

// A GitHub answer with a status outside 200-299. It answers Is() for its
// kind: ErrUnauthorized, ErrForbidden, ErrNotFound or ErrRateLimited.
struct APIError : ErrorPayload {
  std::string Method;
  std::string URL;  // password masked
  int StatusCode = 0;
  std::string Message;
  std::string DocumentationURL;
  std::chrono::nanoseconds RetryAfter{0};
  // Whether GitHub named the wait (Retry-After, or the reset of a spent
  // limit); otherwise RetryAfter is the minute GitHub asks to wait at least.
  bool WaitNamed = false;
  const Sentinel* Kind = nullptr;

  bool Is(const Sentinel& sentinel) const override { return Kind == &sentinel; }
};

// Marks a failure below the HTTP status level, which may pass.
struct TransportError : ErrorPayload {};

using TokenSource = std::function<Result<std::string>(const Context&)>;
using Query = std::map<std::string, std::vector<std::string>>;

struct Options {
  std::string BaseURL{};  // empty: the public API
  std::string Token{};
  TokenSource Source{};                  // when set, asked for every request instead of Token
  std::shared_ptr<http::Client> HTTP{};  // null: a client with a 30 s time-out
  std::string UserAgent{};
  std::chrono::nanoseconds MaxRateLimitWait{0};  // 0 or less: 5 minutes
  // Spreads out the requests of each token; shared by the clients of a run.
  // Null: every request is sent at once.
  std::shared_ptr<Pacer> Pace{};
};

// One page of a listing asked for conditionally.
struct Page {
  bool NotModified = false;  // 304: what the kept entity tag names is still current
  std::string Body;
  std::string ETag;
  std::string Next;  // the next page's address; empty on the last page
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(Options options);

  // A listing's first page; with etag, asked with If-None-Match (GitHub
  // counts a 304 against no rate limit). An entity tag belongs to one
  // address, so whoever keeps one asks the same path and query again.
  // token, when set, replaces the client's for this request: one client,
  // and so one rate-limit pause, serves every repository's token.
  Result<Page> FirstPage(const Context& ctx, std::string_view path, const Query& query,
                         std::string_view etag, const TokenSource& token = {});
  // The page a Page's Next names.
  Result<Page> NextPageOf(const Context& ctx, const std::string& next,
                          const TokenSource& token = {});
  // The requests this client sent, every answer counted (304s included).
  int64_t Requests() const { return requests_.load(); }

  Result<std::vector<Repository>> ListRepositories(const Context& ctx, std::string_view path,
                                                   const Query& query);
  Result<std::vector<Installation>> UserInstallations(const Context& ctx);
  Result<User> AuthenticatedUser(const Context& ctx);
  // A renamed or transferred repository answers with a redirect to its
  // address by id; it is followed once, and only on the API's own host, so
  // the answer names the repository as it is called now.
  Result<Repository> GetRepository(const Context& ctx, std::string_view owner,
                                   std::string_view name);
  // Every gist of a gist listing: "/gists" (the token owner's, secret ones
  // included) or "/gists/starred" (those it starred).
  Result<std::vector<Gist>> ListGists(const Context& ctx, std::string_view path);
  // Whether gist id still exists; with starred, whether the token's owner
  // still stars it.
  Result<bool> GistPresent(const Context& ctx, std::string_view id, bool starred);
  // Whether the token's owner stars owner/name (GitHub answers 404 for a
  // repository it does not star, and for one it cannot see).
  Result<bool> IsStarred(const Context& ctx, std::string_view owner, std::string_view name);
  static std::string UserInstallationRepositoriesPath(int64_t id);
  // A release asset's content. GitHub answers the asset endpoint asked for
  // "application/octet-stream" either with a redirect to its storage host,
  // whose address (signed, so never logged) is returned once checked to be
  // absolute and https (http only when the API itself is), or with the
  // content itself, returned as it streams. The request goes through
  // transport (which carries the download, so has no whole-request time-out)
  // with the API's headers and token, waiting out rate limits as every
  // request of this client does. The storage host takes no Authorization
  // header: the caller downloads from a Location without.
  struct AssetContent {
    std::string Location;                        // a redirect's target
    std::optional<http::StreamedResponse> Body;  // a 200's content
  };
  Result<AssetContent> OpenAsset(const Context& ctx, http::Client& transport,
                                 std::string_view owner, std::string_view name, int64_t asset_id,
                                 const TokenSource& token = {});

  // Sleeps for d or until ctx ends (then false); replaceable for tests, with
  // the clock that the pause is measured by.
  std::function<bool(const Context&, std::chrono::nanoseconds)> Sleep;
  std::function<TimePoint()> Clock;

 private:
  struct Answer {
    std::string body;
    http::Response response;
  };
  explicit Client(Options options, url::URL base);
  // A redirect is a failure unless it is asked for as an answer.
  enum class Redirect { kFails, kAnswers };
  Result<Answer> Do(const Context& ctx, const std::string& url, std::string_view etag,
                    const TokenSource& token, Redirect redirect = Redirect::kFails);
  // accept: the media type asked for instead of the API's JSON.
  Result<http::Request> RequestFor(const Context& ctx, const std::string& url,
                                   std::string_view etag, const TokenSource& token,
                                   std::string_view accept);
  // The request's place among its token's requests; none without a pacer.
  Result<std::optional<Pacer::Slot>> PaceSlot(const Context& ctx, const http::Request& request);
  Result<AssetContent> OpenAssetOnce(const Context& ctx, http::Client& transport,
                                     const std::string& url, const TokenSource& token);
  // Repeats attempt (one request) through rate limits and passing failures.
  template <typename T, typename Attempt>
  Result<T> Retrying(const Context& ctx, const std::string& url, const Attempt& attempt);
  // True for an answer in 200-299, false for 404, else the failure.
  Result<bool> Answers(const Context& ctx, const std::string& path);
  Result<Answer> Get(const Context& ctx, const std::string& url, std::string_view etag = {},
                     const TokenSource& token = {}, Redirect redirect = Redirect::kFails);
  Result<Page> PageAt(const Context& ctx, const std::string& url, std::string_view etag,
                      const TokenSource& token);
  Status WaitForRateLimit(const Context& ctx);
  void Pause(std::chrono::nanoseconds d);
  Status ListPages(const Context& ctx, std::string_view path, const Query& query,
                   const std::function<Status(const std::string& body)>& page);
  Result<std::string> NextPage(const std::string& current, const http::Response& response) const;
  // link resolved against current, refused unless on the API's own scheme
  // and host; what names it in errors.
  Result<std::string> OnAPIHost(const std::string& current, std::string_view link,
                                std::string_view what) const;
  std::string Endpoint(std::string_view path, const Query& query) const;

  Options options_;
  url::URL base_;
  std::mutex mu_;
  TimePoint paused_until_{};
  std::atomic<int64_t> requests_{0};
};

// Whether err is GitHub's refusal of a listing's page past what it serves
// of any listing (422 "Only the first 1000 results are available.", or
// "pagination is limited for this resource"): what came before is all
// that listing gives.
bool ListingCapped(const Error& err);

// The URL of the "next" entry of a Link header, or empty.
std::string NextLink(std::string_view header);

// Decoders of the answers' bodies. A listing page is appended to out, where
// the records stay (listings are the bulk of what a run reads); on failure
// out is left as it was.
Status AppendRepositoryList(std::string_view body, std::vector<Repository>& out);
Result<std::vector<Installation>> DecodeInstallations(std::string_view body);
Result<Repository> DecodeRepository(std::string_view body);
Result<User> DecodeUser(std::string_view body);
Result<std::vector<Gist>> DecodeGists(std::string_view body);

}  // namespace stw::githubapi
