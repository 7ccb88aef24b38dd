// Reading a repository's release assets from GitHub: the releases listing
// asked first at the same address with its kept entity tag (an unchanged
// listing costs one 304 and downloads nothing; the releases past the
// listing's cap are read by tag), then every asset not stored yet (a new
// id, or a new size or update time) downloaded into a private directory,
// through GitHub's redirect to its storage host or as the API streams it,
// checked against the size GitHub lists, and handed over with its digest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/files/dir_guard.h"
#include "platform/githubapi/githubapi.h"
#include "platform/githubapi/releases.h"
#include "platform/httpclient/httpclient.h"
#include "services/stowline-worker/assets/manifest.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::assets {

// A downloaded asset, its file ready to store under Asset.Key.
struct Download {
  Entry Asset;
  std::string Path;     // empty once Job::Store stored it
  bool Stored = false;  // by Job::Store
};

struct Job {
  std::string Owner, Name;  // the repository as GitHub lists it
  githubapi::TokenSource Token;
  // Where the last reading was left: every asset stored, and the listing's
  // entity tag. Empty: nothing is stored.
  Manifest Previous;
  // Optional: the run's one reading of the releases, shared with the
  // repository's metadata; unset: read here.
  std::shared_ptr<githubapi::SharedReleases> Releases;
  int64_t MaxSize = settings::kDefaultAssetMaxSize;
  // The key an asset is stored under.
  std::function<Result<std::string>(int64_t release_id, int64_t asset_id)> KeyOf;
  // Makes the private directory downloads go to; asked only for a download.
  std::function<Result<std::string>()> NewDir;
  // Optional: turns a downloaded file into what is stored, in its place
  // (encrypts it), and answers the stored bytes' digest.
  std::function<Result<crypto::FileDigest>(const Context&, const std::string& path)> Seal;
  // Optional: stores a download at once, on the reading's own thread (a
  // sink that takes concurrent puts), so that the downloads of several
  // repositories are stored side by side; its file is removed then.
  std::function<Status(const Context&, const Download&)> Store;
};

// An asset over Job::MaxSize, not downloaded.
struct Skipped {
  std::string Tag, Name;
  int64_t Size = 0;
};

struct Fetched {
  // The manifest differs from the previous one: something was downloaded,
  // or a kept asset's release or name changed.
  bool Changed = false;
  // What to record once every download is stored. Assets GitHub no longer
  // lists stay in it: a release deleted on GitHub keeps its backup.
  Manifest Now;
  std::vector<Download> New;
  std::vector<Skipped> TooLarge;
  int64_t Requests = 0;
  files::DirGuard Dir;  // holds the downloads until they are stored
};

// Fails when the listing or any download fails: then nothing of this
// reading is stored, and the next run reads again.
Result<Fetched> Fetch(const Context& ctx, githubapi::Client& api, http::Client& storage,
                      const Job& job);

}  // namespace stw::assets
