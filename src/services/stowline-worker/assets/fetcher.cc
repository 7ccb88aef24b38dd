#include "services/stowline-worker/assets/fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/githubapi/requests_made.h"
#include "platform/jsonfields/fields.h"
#include "platform/text/json_unicode.h"
#include "platform/text/quote.h"
#include "platform/url/url.h"

namespace stw::assets {
namespace {

using nlohmann::json;

// An asset as the releases listing shows it.
struct Listed {
  int64_t ReleaseID = 0;
  std::string Tag;
  int64_t AssetID = 0;
  std::string Name;
  int64_t Size = 0;
  std::string UpdatedAt;
};

Status AppendAssets(std::string_view body, std::vector<Listed>& out) {
  // Release notes cut inside a character (half a surrogate pair, bytes that
  // are not UTF-8) must not keep the assets from being read: the names and
  // tags read here show U+FFFD there.
  STW_ASSIGN_OR_RETURN(const json page, jsonfields::Parse(text::ReplaceInvalidUnicodeInJSON(body)));
  if (!page.is_array()) return Fail(Errorf("the releases listing is not a list"));
  for (const json& release : page) {
    Listed base;
    json assets;
    jsonfields::Reader r(release, jsonfields::Mode::kLenient);
    r.Read("id", base.ReleaseID);
    r.Read("tag_name", base.Tag);
    r.Read("assets", assets);
    if (base.ReleaseID <= 0 || !assets.is_array()) continue;
    for (const json& asset : assets) {
      Listed listed = base;
      std::string state;
      jsonfields::Reader a(asset, jsonfields::Mode::kLenient);
      a.Read("id", listed.AssetID);
      a.Read("name", listed.Name);
      a.Read("size", listed.Size);
      a.Read("updated_at", listed.UpdatedAt);
      a.Read("state", state);
      // An upload still in progress ("open") has no content to fetch yet.
      if (listed.AssetID <= 0 || listed.Size < 0 || state != "uploaded") continue;
      out.push_back(std::move(listed));
    }
  }
  return Ok();
}

Result<std::vector<Listed>> ListedAssets(const githubapi::Releases& releases) {
  std::vector<Listed> listed;
  for (const std::string& page : releases.Pages)
    STW_TRY_WRAP(AppendAssets(page, listed), "releases");
  return listed;
}

std::string Shown(const Listed& asset) { return text::Quote(asset.Tag + "/" + asset.Name); }

// Downloads one asset into dir, through GitHub's redirect or as the API
// streams it (with the same checks either way); a file appears
// under its final name only once it holds exactly the bytes GitHub lists.
Result<Download> Get(const Context& parent, githubapi::Client& api, http::Client& storage,
                     const Job& job, const Listed& asset, const std::string& dir, Fetched& out) {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::duration_cast<Context::Clock::duration>(
                                               settings::kAssetDownloadTimeout));
  ++out.Requests;
  STW_ASSIGN_OR_RETURN(githubapi::Client::AssetContent content,
                       api.OpenAsset(ctx, storage, job.Owner, job.Name, asset.AssetID, job.Token));
  std::string host = "GitHub";
  std::optional<http::StreamedResponse> response = std::move(content.Body);
  if (!response) {
    http::Request request;
    request.url = content.Location;
    request.headers = {{"User-Agent", std::string(githubapi::kDefaultUserAgent)}};
    // The signed address is the credential; the API token never goes there.
    auto redirected = storage.Open(ctx, request);
    const auto address = url::Parse(content.Location);
    host = address ? address->host : "";
    if (!redirected) return Fail(Errorf("download from {}: {}", host, redirected.error()));
    if (redirected->status != 200)
      return Fail(Errorf("download from {}: answered {}", host, redirected->status));
    response = std::move(*redirected);
  }
  const std::string part = dir + "/" + std::to_string(asset.AssetID) + ".part";
  STW_ASSIGN_OR_RETURN(files::UniqueFd fd,
                       files::Open(part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  crypto::Sha256 digest;
  int64_t size = 0;
  std::array<char, 1 << 16> buf;
  for (;;) {
    STW_ASSIGN_OR_RETURN(const size_t n, response->body->Read(buf.data(), buf.size()));
    if (n == 0) break;
    size += static_cast<int64_t>(n);
    if (size > asset.Size)
      return Fail(
          Errorf("download from {}: longer than the {} bytes GitHub lists", host, asset.Size));
    const std::string_view piece(buf.data(), n);
    digest.Update(piece);
    STW_TRY(files::WriteAll(fd.get(), piece, part));
  }
  STW_TRY(fd.Close(part));
  if (size != asset.Size)
    return Fail(Errorf("download from {}: ended after {} of {} bytes", host, size, asset.Size));
  const std::string path = dir + "/" + std::to_string(asset.AssetID);
  if (rename(part.c_str(), path.c_str()) != 0) return Fail(OSErrorf("rename", part, errno));
  Download done{{asset.ReleaseID, asset.Tag, asset.AssetID, asset.Name, asset.Size, asset.UpdatedAt,
                 digest.HexDigest(), "", asset.Size, ""},
                path};
  done.Asset.StoredSHA256 = done.Asset.SHA256;
  if (job.Seal) {
    STW_ASSIGN_OR_RETURN(const crypto::FileDigest sealed, job.Seal(ctx, done.Path));
    done.Asset.StoredSHA256 = sealed.sha256;
    done.Asset.StoredSize = sealed.size;
  }
  STW_ASSIGN_OR_RETURN(done.Asset.Key, job.KeyOf(asset.ReleaseID, asset.AssetID));
  return done;
}

// Reads into out, which counts every request made, a failed reading's too.
Status FetchInto(const Context& ctx, githubapi::Client& api, http::Client& storage, const Job& job,
                 Fetched& out) {
  const githubapi::ReleasesQuery query{job.Owner, job.Name, job.Previous.ETag,
                                       job.Previous.ReleaseTags, job.Token};
  auto read = githubapi::ReadReleases(ctx, api, query, job.Releases.get());
  if (!read) {
    out.Requests += githubapi::RequestsMadeBy(read.error());
    return Fail(read.error());
  }
  const githubapi::Releases& releases = *read;
  out.Requests += releases.Requests;
  if (releases.NotModified) {
    out.Now = job.Previous;
    return Ok();
  }
  out.Now.ETag = releases.ETag;
  out.Now.ReleaseTags = releases.Tags;
  STW_ASSIGN_OR_RETURN(const std::vector<Listed> listed, ListedAssets(releases));

  std::map<int64_t, Entry> entries;
  for (const Entry& entry : job.Previous.Entries) entries.emplace(entry.AssetID, entry);
  for (const Listed& asset : listed) {
    STW_ASSIGN_OR_RETURN(const std::string key, job.KeyOf(asset.ReleaseID, asset.AssetID));
    const auto kept = entries.find(asset.AssetID);
    if (kept != entries.end() && kept->second.Size == asset.Size &&
        kept->second.UpdatedAt == asset.UpdatedAt && kept->second.Key == key) {
      // Stored already: a renamed asset or retagged release is only renamed.
      kept->second.Tag = asset.Tag;
      kept->second.Name = asset.Name;
      continue;
    }
    if (asset.Size > job.MaxSize) {
      out.TooLarge.push_back({asset.Tag, asset.Name, asset.Size});
      continue;
    }
    if (out.Dir.Dir().empty()) {
      STW_ASSIGN_OR_RETURN(std::string dir, job.NewDir());
      out.Dir = files::DirGuard(std::move(dir));
    }
    auto got = Get(ctx, api, storage, job, asset, out.Dir.Dir(), out);
    if (!got) return Fail(Errorf("asset {}: {}", Shown(asset), got.error()));
    if (job.Store) {
      STW_TRY_WRAP(job.Store(ctx, *got), "asset {}: store it", Shown(asset));
      unlink(got->Path.c_str());
      got->Path.clear();
      got->Stored = true;
    }
    entries.insert_or_assign(asset.AssetID, got->Asset);
    out.New.push_back(std::move(*got));
  }
  // An asset left out for its size is asked about again in every run, so
  // that a larger limit takes it without waiting for a change on GitHub.
  if (!out.TooLarge.empty()) out.Now.ETag.clear();
  for (auto& [id, entry] : entries) out.Now.Entries.push_back(std::move(entry));
  std::sort(out.Now.Entries.begin(), out.Now.Entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.ReleaseID, a.AssetID) < std::pair(b.ReleaseID, b.AssetID);
  });
  Manifest before = job.Previous;
  before.ETag = out.Now.ETag;
  out.Changed = !out.New.empty() || Format(before, false) != Format(out.Now, false);
  return Ok();
}

}  // namespace

Result<Fetched> Fetch(const Context& ctx, githubapi::Client& api, http::Client& storage,
                      const Job& job) {
  Fetched out;
  if (Status read = FetchInto(ctx, api, storage, job, out); !read)
    return Fail(githubapi::WithRequestsMade(read.error(), out.Requests));
  return out;
}

}  // namespace stw::assets
