// A repository's wiki, kept as "owner/name.wiki": a git remote of its own
// with no push time, checked by listing its refs.
#pragma once

#include "services/stowline-worker/engine/kind.h"

namespace stw::kinds {

class Wiki final : public engine::Kind {
 public:
  // on: BACKUP_WIKIS; list_refs lists a remote's refs (needed when on).
  Wiki(bool on, engine::ProbeFunc list_refs) : on_(on), list_refs_(std::move(list_refs)) {}

  std::string_view Id() const override { return "wiki"; }
  std::string_view RowSuffix() const override;
  engine::Way Planned() const override { return engine::Way::kListedRefs; }
  std::string_view Format() const override;
  const engine::KindWords& Words() const override;
  bool On() const override { return on_; }
  std::vector<size_t> Plan(const engine::Engine& engine, const Context& ctx, engine::Plan& plan,
                           const std::vector<state::Repo>& rows, const engine::RowFinder& find_row,
                           const engine::Options& options, int64_t max_size) const override;
  void LogStart(const Context& ctx, const logging::Logger& log, size_t count,
                const engine::Options& options) const override;
  void Print(std::ostream& out, const engine::CompanionCounts& counts) const override;
  void LogFinished(const Context& ctx, const logging::Logger& log,
                   const engine::CompanionCounts& counts) const override;

 private:
  bool on_;
  engine::ProbeFunc list_refs_;
};

}  // namespace stw::kinds
