#include "services/stowline-worker/archive/lfs.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/githubapi/githubapi.h"
#include "platform/jsonfields/fields.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"
#include "services/stowline-worker/settings/lfs.h"

namespace stw::archive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLFSMediaType = "application/vnd.git-lfs+json";

// The pointers of "git lfs ls-files --json": each object's id with the
// size its pointer gives, which the batch API is asked with.
Result<std::map<std::string, int64_t>> ListedPointers(std::string_view listing) {
  STW_ASSIGN_OR_RETURN(const json document, jsonfields::Parse(listing));
  std::map<std::string, int64_t> pointers;
  const json empty = json::array();
  if (!document.is_object()) return Fail(Errorf("git lfs ls-files: not a JSON object"));
  // A history without a pointer lists null.
  const json& files =
      document.contains("files") && !document["files"].is_null() ? document["files"] : empty;
  if (!files.is_array()) return Fail(Errorf("git lfs ls-files: \"files\" is not a list"));
  for (const json& file : files) {
    std::string oid;
    int64_t size = -1;
    jsonfields::Reader r(file, jsonfields::Mode::kLenient);
    r.Read("oid", oid);
    r.Read("size", size);
    if (!settings::IsLFSObjectID(oid)) continue;
    if (size < 0) return Fail(Errorf("git lfs ls-files: object {} has no size", oid));
    pointers.emplace(std::move(oid), size);
  }
  return pointers;
}

// The LFS server of a repository's address, as git lfs finds it.
std::string Endpoint(const std::string& remote) {
  return remote + (remote.ends_with(".git") ? "" : ".git") + "/info/lfs";
}

// The header git sends for remote: its extra Authorization header.
std::optional<http::Header> AuthorizationOf(const gitexec::Runner& git) {
  for (const auto& parameter : git.Config) {
    if (!text::ToLower(parameter.Key).ends_with(".extraheader")) continue;
    const size_t colon = parameter.Value.find(':');
    if (colon == std::string::npos ||
        text::ToLower(text::TrimSpace(parameter.Value.substr(0, colon))) != "authorization")
      continue;
    return http::Header{"Authorization",
                        std::string(text::TrimSpace(parameter.Value.substr(colon + 1)))};
  }
  return std::nullopt;
}

// How many of absent the server's batch API says it does not have (404)
// or no longer has (410); any other answer for one of them is a failure.
Result<int> MissingOnServer(const Context& ctx, const gitexec::Runner& git,
                            const std::string& remote, http::Client& client,
                            const std::vector<LFSObject>& absent) {
  const auto address = url::Parse(remote);
  if (!address || (address->scheme != "https" && address->scheme != "http"))
    return Fail(Errorf("the LFS server of a remote reached over ssh cannot be asked"));
  const std::string endpoint = Endpoint(remote) + "/objects/batch";
  json objects = json::array();
  for (const LFSObject& object : absent)
    objects.push_back({{"oid", object.OID}, {"size", object.Size}});
  http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Accept", std::string(kLFSMediaType)},
                     {"Content-Type", std::string(kLFSMediaType)},
                     {"User-Agent", std::string(githubapi::kDefaultUserAgent)}};
  if (auto auth = AuthorizationOf(git)) request.headers.push_back(std::move(*auth));
  request.body =
      json{{"operation", "download"}, {"transfers", {"basic"}}, {"objects", objects}}.dump();
  request.max_body = int64_t{16} << 20;
  STW_ASSIGN_OR_RETURN(const http::Response response, client.Do(ctx, request));
  if (response.status != 200) return Fail(Errorf("the LFS batch API answered {}", response.status));
  STW_ASSIGN_OR_RETURN(const json answer, jsonfields::Parse(response.body));
  int missing = 0;
  const json empty = json::array();
  const json& listed = answer.is_object() && answer.contains("objects") ? answer["objects"] : empty;
  for (const json& object : listed.is_array() ? listed : empty) {
    json error;
    int64_t code = 0;
    jsonfields::Reader r(object, jsonfields::Mode::kLenient);
    r.Read("error", error);
    jsonfields::Reader e(error, jsonfields::Mode::kLenient);
    e.Read("code", code);
    if (code != 404 && code != 410) {
      return Fail(Errorf("the LFS server offers object {} that git lfs did not fetch",
                         object.value("oid", std::string("?"))));
    }
    ++missing;
  }
  if (missing != static_cast<int>(absent.size()))
    return Fail(Errorf("the LFS batch API answered for {} of {} objects", missing, absent.size()));
  return missing;
}

}  // namespace

std::string LFSObjectPath(const std::string& repository, const std::string& oid) {
  const fs::path root(repository);
  // A bare repository keeps its store in itself, a work tree under .git.
  const fs::path store = fs::exists(root / ".git") ? root / ".git" / "lfs" : root / "lfs";
  return (store / "objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid).string();
}

Result<LFSObjects> FetchLFS(const Context& ctx, const gitexec::Runner& git,
                            const std::string& repository, const std::string& remote,
                            http::Client& http) {
  const auto [listed, listing_err] =
      git.Run(ctx, repository, {"lfs", "ls-files", "--all", "--json"});
  if (listing_err) return Fail(Errorf("list the LFS pointers: {}", listing_err));
  auto pointers = ListedPointers(listed.Stdout);
  if (!pointers) return Fail(Errorf("list the LFS pointers: {}", pointers.error()));
  LFSObjects out;
  if (pointers->empty()) return out;
  // A kept mirror has no remote: its address is named in the configuration
  // the environment carries, as the token is, and git lfs finds its server
  // from it as for any remote (over ssh too).
  gitexec::Runner lfs = git;
  lfs.Config.push_back({"remote.origin.url", remote});
  // A failure is judged by what it left absent, below.
  const Status fetched = lfs.Exec(ctx, repository, {"lfs", "fetch", "--all", "origin"});
  if (Error err = ctx.Err()) return Fail(err);
  std::vector<LFSObject> absent;
  for (const auto& [oid, size] : *pointers) {
    LFSObject object{oid, size, LFSObjectPath(repository, oid)};
    std::error_code ec;
    const auto held = fs::file_size(object.Path, ec);
    // What is held is stored as it is (its put checks it against its id);
    // what is absent is asked about with the size its pointer gives.
    if (!ec) object.Size = static_cast<int64_t>(held);
    (ec ? absent : out.Present).push_back(std::move(object));
  }
  if (absent.empty()) return out;
  auto missing = MissingOnServer(ctx, git, remote, http, absent);
  if (!missing) {
    return Fail(fetched
                    ? Errorf("fetch the LFS objects: {}", missing.error())
                    : Errorf("fetch the LFS objects: {} ({})", fetched.error(), missing.error()));
  }
  out.MissingOnServer = *missing;
  return out;
}

}  // namespace stw::archive
