// A repository's Git LFS objects, kept as "owner/name#lfs": a manifest of
// every object its history referenced, each object stored once for every
// repository under its id. They are fetched with their repository's archive.
#pragma once

#include "services/stowline-worker/engine/kind.h"

namespace stw::kinds {

class LFS final : public engine::Kind {
 public:
  // on: BACKUP_LFS (the archiver fetches the objects).
  explicit LFS(bool on) : on_(on) {}

  std::string_view Id() const override { return "lfs"; }
  std::string_view RowSuffix() const override;
  engine::Way Planned() const override { return engine::Way::kWithRepository; }
  std::string_view Format() const override;
  const engine::KindWords& Words() const override;
  bool On() const override { return on_; }
  std::vector<size_t> Plan(const engine::Engine& engine, const Context& ctx, engine::Plan& plan,
                           const std::vector<state::Repo>& rows, const engine::RowFinder& find_row,
                           const engine::Options& options, int64_t max_size) const override;
  std::unique_ptr<engine::KindRun> Begin(const engine::Engine& engine,
                                         const engine::Options& options,
                                         const engine::Plan& plan) const override;
  // The objects the manifest a row records names.
  std::vector<std::string> KeysOf(const state::Repo& row) const override;
  bool SharesKeys() const override { return true; }
  void Print(std::ostream& out, const engine::CompanionCounts& counts) const override;
  void LogFinished(const Context& ctx, const logging::Logger& log,
                   const engine::CompanionCounts& counts) const override;

 private:
  bool on_;
};

}  // namespace stw::kinds
