// The Git LFS objects the sink holds, and the manifest an LFS row records.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/stowline-worker/engine/engine.h"
#include "services/stowline-worker/lfs/manifest.h"

namespace stw::kinds {

// The manifest an LFS row records; empty when it records none or an
// unreadable one.
lfs::Manifest LFSManifestOf(const state::Repo& row);

// The LFS objects the sink holds, by key: known from every LFS row when the
// run starts, and added to as it stores more. Used by the run's consumer
// only.
class LFSStore {
 public:
  LFSStore(sink::Sink& sink, const engine::Options& options) : sink_(sink), options_(options) {}
  void Know(const lfs::Manifest& manifest);
  // The keys known when the run started that named (the keys the LFS rows
  // name now) does not hold; asked only when this run stored an object
  // again under another key, the only way a key stops being named but for
  // pruning, which removes its own.
  std::vector<std::string> Unnamed(const std::function<std::set<std::string>()>& named) const;

  // before with the objects fetched added (what a history referenced once
  // stays: the archives before still reference it), each stored unless the
  // sink holds it already. Its content is checked against its id by the
  // put; encrypted, it is sealed into work_dir first.
  Result<lfs::Manifest> Add(const Context& ctx, lfs::Manifest before,
                            const archive::LFSObjects& fetched, const std::string& work_dir);

 private:
  sink::Sink& sink_;
  const engine::Options& options_;
  std::map<std::string, lfs::Object, std::less<>> stored_;
  std::set<std::string> known_;  // when the run started
  bool rekeyed_ = false;
};

}  // namespace stw::kinds
