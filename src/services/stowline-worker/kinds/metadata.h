// A repository's metadata (issues, pull requests, releases, ... as the
// settings ask), kept as "owner/name#metadata": read from the REST API in
// the run and merged into the archive before.
#pragma once

#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/metadata/fetcher.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::kinds {

class Metadata final : public engine::Kind {
 public:
  using Reader = std::function<Result<metadata::Fetched>(const Context&, const metadata::Job&)>;
  // what: what of it is backed up (none: it is off); read reads a
  // repository's (needed when any is asked for).
  Metadata(settings::MetadataKinds what, Reader read) : what_(what), read_(std::move(read)) {}

  const settings::MetadataKinds& What() const { return what_; }
  Result<metadata::Fetched> Read(const Context& ctx, const metadata::Job& job) const {
    if (!read_) return Fail(Errorf("no way to read metadata"));
    return read_(ctx, job);
  }
  std::string_view Id() const override { return "metadata"; }
  std::string_view RowSuffix() const override;
  engine::Way Planned() const override { return engine::Way::kRead; }
  std::string_view Format() const override;
  const engine::KindWords& Words() const override;
  bool On() const override { return what_.Any(); }
  std::vector<size_t> Plan(const engine::Engine& engine, const Context& ctx, engine::Plan& plan,
                           const std::vector<state::Repo>& rows, const engine::RowFinder& find_row,
                           const engine::Options& options, int64_t max_size) const override;
  std::unique_ptr<engine::KindRun> Begin(const engine::Engine& engine,
                                         const engine::Options& options,
                                         const engine::Plan& plan) const override;
  void LogStart(const Context& ctx, const logging::Logger& log, size_t count,
                const engine::Options& options) const override;
  void Print(std::ostream& out, const engine::CompanionCounts& counts) const override;
  void LogFinished(const Context& ctx, const logging::Logger& log,
                   const engine::CompanionCounts& counts) const override;

 private:
  settings::MetadataKinds what_;
  Reader read_;
};

}  // namespace stw::kinds
