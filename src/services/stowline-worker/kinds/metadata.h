// A repository's metadata (issues, pull requests, releases, ... as the
// settings ask), kept as "owner/name#metadata": read from the REST API in
// the run and merged into the archive before.
#pragma once

#include "services/stowline-worker/engine/kind.h"

namespace stw::kinds {

class Metadata final : public engine::Kind {
 public:
  std::string_view Id() const override { return "metadata"; }
  std::string_view RowSuffix() const override;
  engine::Way Planned() const override { return engine::Way::kRead; }
  std::string_view Format() const override;
  const engine::KindWords& Words() const override;
  bool On(const engine::Options& options) const override;
  std::vector<size_t> Plan(const engine::Engine& engine, const Context& ctx, engine::Plan& plan,
                           const std::vector<state::Repo>& rows, const engine::RowFinder& find_row,
                           const engine::Options& options, int64_t max_size) const override;
  std::unique_ptr<engine::KindRun> Begin(const engine::Engine& engine,
                                         const engine::Options& options,
                                         const engine::Plan& plan) const override;
  void LogStart(const Context& ctx, const logging::Logger& log, size_t count,
                const engine::Options& options) const override;
  void Print(std::ostream& out, const engine::CompanionCounts& counts,
             const engine::Options& options) const override;
  void LogFinished(const Context& ctx, const logging::Logger& log,
                   const engine::CompanionCounts& counts) const override;
};

}  // namespace stw::kinds
