#include <fmt/format.h>

#include <array>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/githubapi/githubapi.h"
#include "platform/text/duration.h"
#include "platform/text/http_status.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::githubapi {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kAPIJSON = "application/vnd.github+json";
constexpr int kMaxRateLimitRetries = 3;
constexpr int kMaxTransientRetries = 2;
// What is kept of an error answer read as it streamed.
constexpr size_t kMaxErrorBody = size_t{64} * 1024;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error NewTransportError(const Error& wrapped) {
  return Error::WithPayload(std::make_shared<TransportError>(), wrapped.Message(), {wrapped});
}

bool Retryable(const Error& err) {
  if (As<TransportError>(err) != nullptr) return true;
  if (const auto* api = As<APIError>(err)) {
    return api->StatusCode == 500 || api->StatusCode == 502 || api->StatusCode == 503 ||
           api->StatusCode == 504;
  }
  return false;
}

struct Wait {
  nanoseconds wait;
  bool named;  // by Retry-After or the limit's reset
};

// How long a 403 or 429 answer asks to wait; nothing when it is no rate
// limit. A secondary limit that names no wait asks for at least a minute.
std::optional<Wait> RateLimitWait(const http::Response& response, const std::string& message,
                                  TimePoint now) {
  if (response.status != 403 && response.status != 429) return std::nullopt;
  if (const auto seconds = http::RetryAfter(response.headers)) return Wait{*seconds, true};
  if (response.Get("X-RateLimit-Remaining") == "0") {
    const auto reset = text::ParseDecimal(response.Get("X-RateLimit-Reset"));
    if (!reset) return Wait{60s, false};
    const auto wait = TimePoint(std::chrono::seconds(*reset)) + 1s - now;
    return Wait{wait < 1s ? nanoseconds(1s) : std::chrono::duration_cast<nanoseconds>(wait), true};
  }
  if (response.status == 429 || text::ToLower(message).find("rate limit") != std::string::npos) {
    return Wait{60s, false};
  }
  return std::nullopt;
}

Error NewAPIError(const std::string& url, const http::Response& response, TimePoint now) {
  auto payload = std::make_shared<APIError>();
  payload->Method = "GET";
  payload->URL = url::RedactText(url);
  payload->StatusCode = response.status;
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && it->is_string()) payload->Message = *it;
    if (auto it = body.find("documentation_url"); it != body.end() && it->is_string()) {
      payload->DocumentationURL = *it;
    }
  }
  if (response.status == 401) payload->Kind = &ErrUnauthorized;
  if (response.status == 403) payload->Kind = &ErrForbidden;
  if (response.status == 404) payload->Kind = &ErrNotFound;
  if (auto wait = RateLimitWait(response, payload->Message, now)) {
    payload->Kind = &ErrRateLimited;
    payload->RetryAfter = wait->wait;
    payload->WaitNamed = wait->named;
  }
  std::string message = fmt::format("github: {} {}: {} {}", payload->Method, payload->URL,
                                    payload->StatusCode, text::StatusText(payload->StatusCode));
  if (!payload->Message.empty()) message += ": " + payload->Message;
  if (payload->RetryAfter > 0ns) {
    message += fmt::format(" (retry after {})", text::FormatDuration(payload->RetryAfter));
  }
  return Error::WithPayload(std::move(payload), std::move(message));
}

}  // namespace

Client::Client(Options options, url::URL base)
    : options_(std::move(options)), base_(std::move(base)) {
  Sleep = [](const Context& ctx, nanoseconds d) {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  };
  Clock = [] { return std::chrono::system_clock::now(); };
}

Result<std::shared_ptr<Client>> Client::New(Options options) {
  if (options.BaseURL.empty()) options.BaseURL = kDefaultBaseURL;
  auto base = url::Parse(options.BaseURL);
  if (!base || (base->scheme != "https" && base->scheme != "http") || base->host.empty()) {
    return Fail(
        Errorf("githubapi: invalid base URL {}", text::Quote(url::RedactText(options.BaseURL))));
  }
  if (!options.HTTP) options.HTTP = http::NewClient();
  if (options.UserAgent.empty()) options.UserAgent = kDefaultUserAgent;
  if (options.MaxRateLimitWait <= nanoseconds(0)) options.MaxRateLimitWait = 5min;
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*base)));
}

Result<http::Request> Client::RequestFor(const Context& ctx, const std::string& url,
                                         std::string_view etag, const TokenSource& token_source,
                                         std::string_view accept) {
  http::Request request;
  request.url = url;
  request.max_body = kMaxBody;
  request.headers = {{"Accept", std::string(accept.empty() ? kAPIJSON : accept)},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"User-Agent", options_.UserAgent}};
  std::string token = options_.Token;
  if (const TokenSource& source = token_source ? token_source : options_.Source) {
    auto got = source(ctx);
    if (!got) return Fail(Errorf("githubapi: get token: {}", got.error()));
    token = *got;
  }
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
  if (!etag.empty()) request.headers.push_back({"If-None-Match", std::string(etag)});
  return request;
}

Result<std::optional<Pacer::Slot>> Client::PaceSlot(const Context& ctx,
                                                    const http::Request& request) {
  if (!options_.Pace) return std::optional<Pacer::Slot>{};
  // A token's requests are told apart by the header that carries it.
  std::string token;
  for (const http::Header& header : request.headers)
    if (header.name == "Authorization") token = header.value;
  STW_ASSIGN_OR_RETURN(Pacer::Slot slot, options_.Pace->Acquire(ctx, token));
  return std::optional<Pacer::Slot>(std::move(slot));
}

Result<Client::Answer> Client::Do(const Context& ctx, const std::string& url, std::string_view etag,
                                  const TokenSource& token_source, Redirect redirect) {
  STW_ASSIGN_OR_RETURN(const http::Request request, RequestFor(ctx, url, etag, token_source, {}));
  const std::string shown = url::RedactText(url);
  STW_ASSIGN_OR_RETURN(std::optional<Pacer::Slot> slot, PaceSlot(ctx, request));
  ++requests_;
  auto response = options_.HTTP->Do(ctx, request);
  slot.reset();
  if (!response) {
    return Fail(NewTransportError(Errorf("githubapi: GET {}: {}", shown, response.error())));
  }
  if (response->truncated) return Fail(Errorf("githubapi: GET {}: {}", shown, ErrResponseTooLarge));
  const bool redirected = redirect == Redirect::kAnswers && IsRedirect(response->status);
  if ((response->status >= 200 && response->status <= 299) ||
      (response->status == 304 && !etag.empty()) || redirected) {
    std::string body = std::move(response->body);
    return Answer{std::move(body), std::move(*response)};
  }
  return Fail(NewAPIError(url, *response, Clock()));
}

void Client::Pause(nanoseconds d) {
  std::lock_guard lock(mu_);
  const TimePoint until = Clock() + std::chrono::duration_cast<TimePoint::duration>(d);
  if (until > paused_until_) paused_until_ = until;
}

Status Client::WaitForRateLimit(const Context& ctx) {
  nanoseconds left;
  {
    std::lock_guard lock(mu_);
    left = paused_until_ - Clock();
  }
  if (left <= nanoseconds(0)) return Ok();
  if (left > options_.MaxRateLimitWait) {
    const auto rounded = std::chrono::seconds(
        static_cast<int64_t>(std::llround(std::chrono::duration<double>(left).count())));
    return Fail(Errorf("{}: requests are paused for another {}", ErrRateLimited,
                       text::FormatDuration(rounded)));
  }
  if (!Sleep(ctx, left)) return Fail(Errorf("{}; stopped waiting: {}", ErrRateLimited, ctx.Err()));
  return Ok();
}

template <typename T, typename Attempt>
Result<T> Client::Retrying(const Context& ctx, const std::string& url, const Attempt& attempt) {
  int rate_limit_retries = 0, transient_retries = 0;
  for (;;) {
    if (auto waited = WaitForRateLimit(ctx); !waited) {
      return Fail(Errorf("githubapi: GET {}: {}", url::RedactText(url), waited.error()));
    }
    Result<T> answer = attempt();
    if (answer) return answer;
    const Error err = answer.error();
    const auto* api = As<APIError>(err);
    if (api != nullptr && api->Kind == &ErrRateLimited) {
      // A limit that names no wait is waited out longer each time it answers
      // again, as GitHub asks.
      const nanoseconds wait =
          api->WaitNamed ? api->RetryAfter : api->RetryAfter * (int64_t{1} << rate_limit_retries);
      Pause(wait);
      if (rate_limit_retries == kMaxRateLimitRetries || wait > options_.MaxRateLimitWait) {
        return Fail(err);
      }
      ++rate_limit_retries;
      continue;
    }
    if (ctx.Err() || transient_retries == kMaxTransientRetries || !Retryable(err)) return Fail(err);
    const nanoseconds wait = transient_retries == 0 ? nanoseconds(1s) : nanoseconds(2s);
    if (!Sleep(ctx, wait)) return Fail(Errorf("{}; stopped waiting: {}", err, ctx.Err()));
    ++transient_retries;
  }
}

Result<Client::Answer> Client::Get(const Context& ctx, const std::string& url,
                                   std::string_view etag, const TokenSource& token,
                                   Redirect redirect) {
  return Retrying<Answer>(ctx, url, [&] { return Do(ctx, url, etag, token, redirect); });
}

Result<std::vector<Repository>> Client::ListRepositories(const Context& ctx, std::string_view path,
                                                         const Query& query) {
  std::vector<Repository> all;
  STW_TRY(ListPages(ctx, path, query,
                    [&all](const std::string& body) { return AppendRepositoryList(body, all); }));
  return all;
}

Result<std::vector<Installation>> Client::UserInstallations(const Context& ctx) {
  std::vector<Installation> all;
  STW_TRY(ListPages(ctx, "/user/installations", {}, [&all](const std::string& body) -> Status {
    STW_ASSIGN_OR_RETURN(auto page, DecodeInstallations(body));
    all.insert(all.end(), page.begin(), page.end());
    return Ok();
  }));
  return all;
}

Result<User> Client::AuthenticatedUser(const Context& ctx) {
  STW_ASSIGN_OR_RETURN(const Answer answer, Get(ctx, Endpoint("/user", {})));
  auto user = DecodeUser(answer.body);
  if (!user) return Fail(Errorf("githubapi: decode the authenticated user: {}", user.error()));
  if (user->Login.empty()) return Fail(Errorf("githubapi: GET /user returned no login"));
  return user;
}

std::string Client::UserInstallationRepositoriesPath(int64_t id) {
  return "/user/installations/" + std::to_string(id) + "/repositories";
}

Result<Repository> Client::GetRepository(const Context& ctx, std::string_view owner,
                                         std::string_view name) {
  if (owner.empty() || name.empty()) return Fail(Errorf("githubapi: owner and name are required"));
  const std::string path = "/repos/" + url::PathEscape(owner) + "/" + url::PathEscape(name);
  const std::string address = Endpoint(path, {});
  // A moved repository's redirect is an answer; the second request takes
  // none, so a move is followed one hop at most.
  STW_ASSIGN_OR_RETURN(Answer answer, Get(ctx, address, {}, {}, Redirect::kAnswers));
  if (IsRedirect(answer.response.status)) {
    const std::string location = answer.response.Get("Location");
    if (location.empty())
      return Fail(Errorf("githubapi: GET {}: answered {} without a Location", path,
                         answer.response.status));
    STW_ASSIGN_OR_RETURN(const std::string moved,
                         OnAPIHost(address, location, "the moved repository's address"));
    STW_ASSIGN_OR_RETURN(answer, Get(ctx, moved));
  }
  auto repo = DecodeRepository(answer.body);
  if (!repo)
    return Fail(Errorf("githubapi: decode repository {}/{}: {}", owner, name, repo.error()));
  return repo;
}

Result<std::vector<Gist>> Client::ListGists(const Context& ctx, std::string_view path) {
  std::vector<Gist> all;
  STW_TRY(ListPages(ctx, path, {}, [&all](const std::string& body) -> Status {
    STW_ASSIGN_OR_RETURN(auto page, DecodeGists(body));
    all.insert(all.end(), std::make_move_iterator(page.begin()),
               std::make_move_iterator(page.end()));
    return Ok();
  }));
  return all;
}

Result<bool> Client::GistPresent(const Context& ctx, std::string_view id, bool starred) {
  if (id.empty()) return Fail(Errorf("githubapi: a gist id is required"));
  std::string path = "/gists/" + url::PathEscape(id);
  if (starred) path += "/star";
  return Answers(ctx, path);
}

Result<bool> Client::IsStarred(const Context& ctx, std::string_view owner, std::string_view name) {
  if (owner.empty() || name.empty()) return Fail(Errorf("githubapi: owner and name are required"));
  return Answers(ctx, "/user/starred/" + url::PathEscape(owner) + "/" + url::PathEscape(name));
}

Result<Client::AssetContent> Client::OpenAssetOnce(const Context& ctx, http::Client& transport,
                                                   const std::string& url,
                                                   const TokenSource& token) {
  STW_ASSIGN_OR_RETURN(const http::Request request,
                       RequestFor(ctx, url, {}, token, "application/octet-stream"));
  const std::string shown = url::RedactText(url);
  STW_ASSIGN_OR_RETURN(std::optional<Pacer::Slot> slot, PaceSlot(ctx, request));
  ++requests_;
  auto opened = transport.Open(ctx, request);
  // A streamed asset's body is storage traffic, not the API's.
  slot.reset();
  if (!opened) {
    return Fail(NewTransportError(Errorf("githubapi: GET {}: {}", shown, opened.error())));
  }
  if (opened->status == 200) return AssetContent{"", std::move(*opened)};
  if (IsRedirect(opened->status)) {
    std::string location = opened->Get("Location");
    const auto target = url::Parse(location);
    const bool secure = target && (target->scheme == "https" ||
                                   (target->scheme == "http" && base_.scheme == "http"));
    if (!secure || target->host.empty()) {
      return Fail(
          Errorf("githubapi: GET {}: the asset's redirect does not name an absolute https address",
                 shown));
    }
    return AssetContent{std::move(location), std::nullopt};
  }
  // Any other answer is an error, whose message is short.
  http::Response refused{opened->status, std::move(opened->headers), "", false};
  std::array<char, 4096> buf;
  while (refused.body.size() < kMaxErrorBody) {
    auto n = opened->body->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    refused.body.append(buf.data(), *n);
  }
  return Fail(NewAPIError(url, refused, Clock()));
}

Result<Client::AssetContent> Client::OpenAsset(const Context& ctx, http::Client& transport,
                                               std::string_view owner, std::string_view name,
                                               int64_t asset_id, const TokenSource& token) {
  if (owner.empty() || name.empty()) return Fail(Errorf("githubapi: owner and name are required"));
  const std::string url =
      Endpoint("/repos/" + url::PathEscape(owner) + "/" + url::PathEscape(name) +
                   "/releases/assets/" + std::to_string(asset_id),
               {});
  return Retrying<AssetContent>(ctx, url,
                                [&] { return OpenAssetOnce(ctx, transport, url, token); });
}

Result<bool> Client::Answers(const Context& ctx, const std::string& path) {
  auto answer = Get(ctx, Endpoint(path, {}));
  if (answer) return true;
  if (Is(answer.error(), ErrNotFound)) return false;
  return Fail(answer.error());
}

bool ListingCapped(const Error& err) {
  const auto* api = As<APIError>(err);
  if (api == nullptr || api->StatusCode != 422) return false;
  return api->Message.starts_with("Only the first ") ||
         api->Message.find("pagination is limited") != std::string::npos;
}

}  // namespace stw::githubapi
