// What GitHub holds of each real kind beside a repository, for the kind
// suite: every kind registered with a reader (or a part of the archiver)
// that answers from the harness's tables as the real one answers GitHub.
// What a kind holds of a repository is the harness's content of its row
// ("o/a.wiki", "o/a#metadata"; for LFS, the repository's own), and a
// reading fails with the harness's error for its row.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/githubapi/requests_made.h"
#include "services/stowline-worker/engine/fakes_test.h"
#include "services/stowline-worker/metadata/tarfile.h"
#include "services/stowline-worker/settings/lfs.h"

namespace stw::engine::testing {

// Called before each reading of a kind, from the run's workers: one at a
// time. Empty: nothing is called.
using Hook = std::function<void()>;

inline Hook OneAtATime(Hook hook) {
  if (!hook) return {};
  return [mu = std::make_shared<std::mutex>(), hook = std::move(hook)] {
    std::lock_guard lock(*mu);
    hook();
  };
}

// What GitHub holds under name: as the harness's archiver makes it.
inline std::string ContentOf(const Harness& h, const std::string& name) {
  const auto given = h.contents.find(name);
  return given != h.contents.end() ? given->second : "archive of " + name;
}

// A push to a listed repository that changes its content.
inline void Push(Harness& h, const std::string& repository) {
  for (discovery::Repo& repo : h.listed) {
    if (repo.FullName == repository) repo.PushedAt = repo.PushedAt.value_or(T(1)) + 1h;
  }
  h.contents[repository] = ContentOf(h, repository) + ", pushed";
}

// The archiver with hook called before it makes an archive of a source
// which(source) holds; a stopped run makes none.
inline void BeforeMaking(Harness& h, std::function<bool(const std::string&)> which, Hook hook) {
  h.engine.Archiver =
      [made = h.engine.Archiver, which = std::move(which), hook = OneAtATime(std::move(hook))](
          const Context& ctx, const archive::Source& source, std::string_view format,
          std::string_view key, const archive::Refs* base) -> stw::Result<archive::Archive> {
    if (which(source.Repository)) {
      hook();
      if (ctx.Err()) return Fail(ctx.Err());
    }
    return made(ctx, source, format, key, base);
  };
}

// Wikis on, every listed repository with one. A wiki's refs are the digest
// of its content, so that new content is a changed listing; it is cloned as
// the harness makes any archive.
inline void RegisterWikis(Harness& h) {
  for (discovery::Repo& repo : h.listed) repo.HasWiki = true;
  h.engine.Kinds = kinds::All(
      {.Wikis = true,
       .ListRefs = [&h](const Context&,
                        const archive::Source& source) -> stw::Result<archive::ProbeResult> {
         return archive::ProbeResult{"head", crypto::Sha256Hex(ContentOf(h, source.Repository))};
       }});
}

// The LFS object of a repository's content, as a push adds it.
inline std::string LFSObjectOf(const Harness& h, const std::string& repository) {
  return "LFS object of " + ContentOf(h, repository);
}

// Git LFS on. Every archive made fetches two objects into its working
// directory: the one of its repository's content (a push that changes the
// content adds one) and one that every repository references.
inline void RegisterLFS(Harness& h) {
  h.engine.Kinds = kinds::All({.LFS = true});
  h.engine.Archiver = [&h, made = h.engine.Archiver](
                          const Context& ctx, const archive::Source& source,
                          std::string_view format, std::string_view key,
                          const archive::Refs* base) -> stw::Result<archive::Archive> {
    STW_ASSIGN_OR_RETURN(archive::Archive archive, made(ctx, source, format, key, base));
    archive::LFSObjects fetched;
    for (const std::string& content :
         {LFSObjectOf(h, source.Repository), std::string("an object every repository has")}) {
      const std::string oid = crypto::Sha256Hex(content);
      const std::string path = archive.WorkDir() + "/" + oid;
      std::ofstream(path) << content;
      fetched.Present.push_back({oid, static_cast<int64_t>(content.size()), path});
    }
    std::sort(fetched.Present.begin(), fetched.Present.end(),
              [](const auto& a, const auto& b) { return a.OID < b.OID; });
    archive.LFS = std::move(fetched);
    return archive;
  };
}

// What a listing of row shows: its content, read after hook, unless the
// run was stopped or the harness fails the row (after one request).
inline stw::Result<std::string> Shown(const Harness& h, const Context& ctx, const std::string& row,
                                      const Hook& hook) {
  if (hook) hook();
  if (ctx.Err()) return Fail(ctx.Err());
  if (const auto failing = h.make_errors.find(row); failing != h.make_errors.end())
    return Fail(githubapi::WithRequestsMade(failing->second, 1));
  return ContentOf(h, row);
}

// A quoted entity tag of what a listing shows.
inline std::string ETagOf(const std::string& shown) {
  return "\"" + crypto::Sha256Hex(shown).substr(0, 20) + "\"";
}

// A repository's issues listing shows one issue holding its row's content.
// Asked with the entity tag the last reading left, an unchanged listing is
// a 304 that changes nothing; a changed one is merged into the previous
// archive, read back as the real reading does.
inline stw::Result<metadata::Fetched> ReadIssues(const Harness& h, const Context& ctx,
                                                 const metadata::Job& job, const Hook& hook) {
  STW_ASSIGN_OR_RETURN(const std::string issue,
                       Shown(h, ctx, job.Owner + "/" + job.Name + "#metadata", hook));
  metadata::Fetched out;
  out.Requests = 1;
  out.Left = job.Left;
  const std::string etag = ETagOf(issue);
  if (const auto left = job.Left.find("issues");
      left != job.Left.end() && left->second.ETag == etag && job.Previous)
    return out;
  metadata::Files files;
  if (job.Previous) {
    auto previous = job.Previous(ctx);
    auto unpacked = previous ? metadata::UnpackFiles(*previous)
                             : stw::Result<metadata::Files>(Fail(previous.error()));
    if (unpacked) {
      files = std::move(*unpacked);
    } else {
      out.PreviousUnread = unpacked.error().Message();
      out.PreviousSealed = Is(unpacked.error(), metadata::ErrPreviousSealed);
      out.Left.clear();
    }
  }
  files["issues/1.json"] = "{\"body\":\"" + issue + "\"}";
  STW_ASSIGN_OR_RETURN(out.Archive, metadata::PackFiles(files));
  out.Left["issues"] = {etag, "2026-03-01T00:00:00Z", {}};
  out.Changed = true;
  return out;
}

// Metadata (issues) on, read as ReadIssues says.
inline void RegisterMetadata(Harness& h, Hook hook = {}) {
  h.engine.Kinds = kinds::All({.Metadata = {.Issues = true},
                               .ReadMetadata = [&h, hook = OneAtATime(std::move(hook))](
                                                   const Context& ctx, const metadata::Job& job) {
                                 return ReadIssues(h, ctx, job, hook);
                               }});
}

// A repository's releases listing shows one release with one asset holding
// its row's content; new content is a new upload (a new asset id). Asked
// with the entity tag the last reading left, an unchanged listing is a 304;
// a changed one downloads what is not stored under the key it would have
// now, sealed and stored as the job says.
inline stw::Result<assets::Fetched> ReadReleases(Harness& h, const Context& ctx,
                                                 const assets::Job& job, const Hook& hook) {
  STW_ASSIGN_OR_RETURN(const std::string content,
                       Shown(h, ctx, job.Owner + "/" + job.Name + "#assets", hook));
  assets::Fetched out;
  out.Requests = 1;
  out.Now = job.Previous;
  const std::string etag = ETagOf(content);
  if (job.Previous.ETag == etag) return out;
  out.Now.ETag = etag;
  const int64_t id = static_cast<int64_t>(std::hash<std::string>{}(content) % 100000) + 1;
  STW_ASSIGN_OR_RETURN(const std::string key, job.KeyOf(1, id));
  auto& entries = out.Now.Entries;
  if (std::any_of(entries.begin(), entries.end(),
                  [&](const assets::Entry& e) { return e.AssetID == id && e.Key == key; }))
    return out;
  const auto dir = h.work.path() / ("stw-assets-" + std::to_string(h.counter++));
  std::filesystem::create_directories(dir);
  out.Dir = files::DirGuard(dir.string());
  const auto size = static_cast<int64_t>(content.size());
  const std::string sha256 = crypto::Sha256Hex(content);
  assets::Download got{
      {1, "v1", id, "asset.bin", size, "2026-03-01T00:00:00Z", sha256, key, size, sha256},
      (dir / std::to_string(id)).string()};
  std::ofstream(got.Path) << content;
  if (job.Seal) {
    STW_ASSIGN_OR_RETURN(const crypto::FileDigest sealed, job.Seal(ctx, got.Path));
    got.Asset.StoredSHA256 = sealed.sha256;
    got.Asset.StoredSize = sealed.size;
  }
  if (job.Store) {
    STW_TRY(job.Store(ctx, got));
    std::filesystem::remove(got.Path);
    got.Path.clear();
    got.Stored = true;
  }
  std::erase_if(entries, [id](const assets::Entry& e) { return e.AssetID == id; });
  entries.push_back(got.Asset);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::pair(a.ReleaseID, a.AssetID) < std::pair(b.ReleaseID, b.AssetID);
  });
  out.New.push_back(std::move(got));
  out.Changed = true;
  return out;
}

// Release assets on, read as ReadReleases says.
inline void RegisterAssets(Harness& h, Hook hook = {}) {
  h.engine.Kinds = kinds::All({.ReleaseAssets = true,
                               .ReadAssets = [&h, hook = OneAtATime(std::move(hook))](
                                                 const Context& ctx, const assets::Job& job) {
                                 return ReadReleases(h, ctx, job, hook);
                               }});
}

}  // namespace stw::engine::testing
