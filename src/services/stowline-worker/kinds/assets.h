// A repository's release assets, kept as "owner/name#assets": a manifest of
// every asset stored, each under a key of its own. The releases listing is
// read in the run with the entity tag kept from the last reading, and only
// assets not stored yet are downloaded.
#pragma once

#include "services/stowline-worker/assets/fetcher.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/kinds/metadata.h"

namespace stw::kinds {

class Assets final : public engine::Kind {
 public:
  using Reader = std::function<Result<assets::Fetched>(const Context&, assets::Job)>;
  // on: BACKUP_RELEASE_ASSETS, each up to max_size bytes; read reads a
  // repository's (needed when on); metadata: the kind whose reading of a
  // repository's releases, when it reads them in the same run, its own
  // shares.
  Assets(bool on, int64_t max_size, Reader read, const Metadata* metadata)
      : on_(on), max_size_(max_size), read_(std::move(read)), metadata_(metadata) {}

  int64_t MaxSize() const { return max_size_; }
  Result<assets::Fetched> Read(const Context& ctx, assets::Job job) const {
    if (!read_) return Fail(Errorf("no way to read release assets"));
    return read_(ctx, std::move(job));
  }

  std::string_view Id() const override { return "assets"; }
  std::string_view RowSuffix() const override;
  engine::Way Planned() const override { return engine::Way::kRead; }
  std::string_view Format() const override;
  const engine::KindWords& Words() const override;
  bool On() const override { return on_; }
  std::vector<size_t> Plan(const engine::Engine& engine, const Context& ctx, engine::Plan& plan,
                           const std::vector<state::Repo>& rows, const engine::RowFinder& find_row,
                           const engine::Options& options, int64_t max_size) const override;
  std::unique_ptr<engine::KindRun> Begin(const engine::Engine& engine,
                                         const engine::Options& options,
                                         const engine::Plan& plan) const override;
  // The keys the manifest a row records names. Unreadable: none.
  std::vector<std::string> KeysOf(const state::Repo& row) const override;
  void LogStart(const Context& ctx, const logging::Logger& log, size_t count,
                const engine::Options& options) const override;
  void Print(std::ostream& out, const engine::CompanionCounts& counts) const override;
  void LogFinished(const Context& ctx, const logging::Logger& log,
                   const engine::CompanionCounts& counts) const override;

 private:
  // Gives each repository's metadata and assets items, when both are read
  // in the run and the metadata holds releases, one reading to share.
  void ShareReleases(engine::Plan& plan) const;

  bool on_;
  int64_t max_size_;
  Reader read_;
  const Metadata* metadata_;
};

}  // namespace stw::kinds
