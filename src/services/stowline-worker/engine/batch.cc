#include <fmt/format.h>

#include <algorithm>

#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

std::string_view KindText(RemovalKind kind) {
  switch (kind) {
    case RemovalKind::kLegacy:
      return "legacy name";
    case RemovalKind::kPruned:
      return "no longer on GitHub";
    case RemovalKind::kSuperseded:
      return "superseded";
    case RemovalKind::kUnneeded:
      return "no generation needs it";
    case RemovalKind::kCollected:
      return "no row reaches it";
  }
  return "";
}

std::string Plural(size_t n) { return n == 1 ? "archive" : "archives"; }

}  // namespace

Batch::Batch(const Engine& engine)
    : engine_(engine), batched_(sink::CapabilityOf<sink::Batched>(*engine.Sink)) {
  size_ = batched_ != nullptr ? static_cast<size_t>(std::max(1, batched_->BatchSize()))
                              : settings::kRecordGroupMax;
}

void Batch::Add(Stored put) {
  if (puts_.empty()) first_put_ = std::chrono::steady_clock::now();
  puts_.push_back(std::move(put));
}

bool Batch::Due(bool more) const {
  if (puts_.size() >= size_) return true;
  // A batching sink's commit is costly: only a full batch or the run's end.
  if (batched_ != nullptr || puts_.empty()) return false;
  return !more || std::chrono::steady_clock::now() - first_put_ >= settings::kRecordGroupAge;
}

void Batch::Add(Removal removal) { removals_.push_back(std::move(removal)); }

stw::Result<Batch::Durable> Batch::Commit(const Context& ctx) {
  if (batched_ != nullptr) {
    if (auto committed = batched_->Commit(ctx, Message()); !committed) {
      return Fail(Errorf("commit and push the backup: {}", committed.error()));
    }
  }
  Durable durable{std::move(puts_), std::move(removals_)};
  puts_.clear();
  removals_.clear();
  records_.clear();
  return durable;
}

std::vector<Stored> Batch::Drop() {
  std::vector<Stored> dropped = std::move(puts_);
  puts_.clear();
  removals_.clear();
  records_.clear();
  return dropped;
}

std::string Batch::Message() const {
  std::vector<std::string> parts;
  const auto stored = static_cast<size_t>(std::count_if(
      puts_.begin(), puts_.end(), [](const Stored& put) { return !put.archive.key.empty(); }));
  if (stored > 0) parts.push_back(fmt::format("store {} {}", stored, Plural(stored)));
  if (!removals_.empty())
    parts.push_back(fmt::format("remove {} {}", removals_.size(), Plural(removals_.size())));
  // What a restore needs beside the archives (a change of refs alone
  // stores nothing else).
  if (!records_.empty())
    parts.push_back(
        fmt::format("write {} {}", records_.size(), records_.size() == 1 ? "record" : "records"));
  std::string message =
      fmt::format("backup: {} ({})\n", fmt::join(parts, ", "), Date(NowOf(engine_)));
  if (stored > 0) {
    message += "\nStored:\n";
    for (const auto& put : puts_) {
      if (!put.archive.key.empty())
        message += fmt::format("- {} ({})\n", put.archive.key, put.item->repo.FullName);
    }
  }
  if (!removals_.empty()) {
    message += "\nRemoved:\n";
    for (const auto& removal : removals_)
      message += fmt::format("- {} ({})\n", removal.key, KindText(removal.kind));
  }
  return message;
}

}  // namespace stw::engine
