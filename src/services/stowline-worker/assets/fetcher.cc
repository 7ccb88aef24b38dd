#include "services/stowline-worker/assets/fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/githubapi/requests_made.h"
#include "platform/jsonfields/fields.h"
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
  STW_ASSIGN_OR_RETURN(const json page, jsonfields::Parse(body));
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

Result<std::vector<Listed>> ReadListing(const Context& ctx, githubapi::Client& api, const Job& job,
                                        githubapi::Page first, Fetched& out) {
  std::vector<Listed> listed;
  for (githubapi::Page page = std::move(first);;) {
    STW_TRY_WRAP(AppendAssets(page.Body, listed), "releases");
    if (page.Next.empty()) return listed;
    ++out.Requests;
    STW_ASSIGN_OR_RETURN(page, api.NextPageOf(ctx, page.Next, job.Token));
  }
}

std::string Shown(const Listed& asset) { return text::Quote(asset.Tag + "/" + asset.Name); }

// Downloads one asset into dir through GitHub's redirect; a file appears
// under its final name only once it holds exactly the bytes GitHub lists.
Result<Download> Get(const Context& parent, githubapi::Client& api, http::Client& storage,
                     const Job& job, const Listed& asset, const std::string& dir, Fetched& out) {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::duration_cast<Context::Clock::duration>(
                                               settings::kAssetDownloadTimeout));
  ++out.Requests;
  STW_ASSIGN_OR_RETURN(const std::string location,
                       api.AssetLocation(ctx, job.Owner, job.Name, asset.AssetID, job.Token));
  http::Request request;
  request.url = location;
  request.headers = {{"User-Agent", std::string(githubapi::kDefaultUserAgent)}};
  // The signed address is the credential; the API token never goes there.
  auto response = storage.Open(ctx, request);
  const auto address = url::Parse(location);
  const std::string host = address ? address->host : "";
  if (!response) return Fail(Errorf("download from {}: {}", host, response.error()));
  if (response->status != 200)
    return Fail(Errorf("download from {}: answered {}", host, response->status));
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
  const std::string path =
      "/repos/" + url::PathEscape(job.Owner) + "/" + url::PathEscape(job.Name) + "/releases";
  ++out.Requests;
  STW_ASSIGN_OR_RETURN(githubapi::Page first, api.FirstPage(ctx, path, {{"per_page", {"100"}}},
                                                            job.Previous.ETag, job.Token));
  if (first.NotModified) {
    out.Now = job.Previous;
    return Ok();
  }
  out.Now.ETag = first.ETag;
  STW_ASSIGN_OR_RETURN(const std::vector<Listed> listed, ReadListing(ctx, api, job, first, out));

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
