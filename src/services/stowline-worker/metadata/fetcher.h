// Reading a repository's metadata from GitHub into its archive: every
// listing asked first at the same address with its kept entity tag, so an
// unchanged repository costs one 304 per listing; a changed listing read
// from its newest update down to where it was left, merged into the
// previous archive's files; the releases past their listing's cap read by
// tag.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/githubapi/githubapi.h"
#include "platform/githubapi/releases.h"
#include "services/stowline-worker/metadata/checkpoints.h"
#include "services/stowline-worker/metadata/tarfile.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::metadata {

struct Job {
  std::string Owner, Name;  // the repository as GitHub lists it
  settings::MetadataKinds Kinds;
  githubapi::TokenSource Token;
  Checkpoints Left;  // as recorded with the previous archive
  // Reads the previous archive, checked against its recorded digest; unset
  // when there is none. Without it, every listing is read in full.
  std::function<Result<std::string>(const Context&)> Previous;
  // Optional: the run's one reading of the releases, shared with the
  // repository's release assets; unset: read here.
  std::shared_ptr<githubapi::SharedReleases> Releases;
};

// What Job::Previous answers for an archive stored encrypted: the worker
// holds no key to read it, so a change is read whole again.
inline constexpr Sentinel ErrPreviousSealed{"the previous archive is encrypted"};

struct Fetched {
  bool Changed = false;  // Archive holds files that differ from the previous archive's
  std::string Archive;   // the packed files, when changed
  Checkpoints Left;      // to record once the archive is stored
  // GitHub's answer to the first listing it refused ("issues: Resource not
  // accessible by integration"); what it refused keeps its previous files.
  std::string Refused;
  // Why the previous archive could not be read, when it could not; then
  // everything was read again.
  std::string PreviousUnread;
  // It could not because it is encrypted (ErrPreviousSealed): expected, not
  // a fault.
  bool PreviousSealed = false;
  // The rate limit that stopped the reading part-way, after it read
  // something: the archive holds what it read, Left where the next reading
  // goes on (the listings it did not finish, the reviews it did not read).
  Error Stopped;
  int64_t Requests = 0;
};

Result<Fetched> Fetch(const Context& ctx, githubapi::Client& api, const Job& job);

// The files of an archive, each JSON document parsed: what verify checks.
Status CheckFiles(const Files& files);

// A stored metadata archive's files, read from path and checked.
Result<Files> ReadArchiveFile(const std::string& path);

}  // namespace stw::metadata
