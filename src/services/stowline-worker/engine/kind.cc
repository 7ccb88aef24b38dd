#include "services/stowline-worker/engine/kind.h"

namespace stw::engine {
namespace {

// What is said of a repository's own archive.
constexpr KindWords kRepositoryWords{
    .failed = "Repository backup failed",
    .empty = "Repository is empty; nothing to archive",
    .missing_kept = "Repository is no longer listed by GitHub; its archive is retained",
    .missing_none = "Repository is no longer listed by GitHub; no archive is stored",
    .pruned_moved = "Archive",
    .pruned =
        "Archive pruned: the repository has been missing since {} and GitHub answers 404 (BACKUP_PRUNE_DELETED=true)",
    .problem = "repositories failed: {}",
};

}  // namespace

const KindWords& WordsOf(const Kind* kind) {
  return kind != nullptr ? kind->Words() : kRepositoryWords;
}

Made KindRun::Make(const Context&, Item& item) const {
  Made made;
  made.item = &item;
  made.err = Errorf("nothing makes this kind of item on its own");
  return made;
}

Status KindRun::WithArchive(const Context&, const Context&, Stowage&, Item&,
                            const archive::Archive&, const Made&) {
  return Ok();
}

Status KindRun::Settle(const Context&, Stowage&) { return Ok(); }

std::unique_ptr<KindRun> Kind::Begin(const Engine&, const Options&, const engine::Plan&) const {
  return std::make_unique<KindRun>();
}

std::vector<std::string> Kind::KeysOf(const state::Repo&) const { return {}; }

const Kind* KindOf(const KindList& kinds, std::string_view full_name) {
  for (const auto& kind : kinds) {
    if (kind->Names(full_name)) return kind.get();
  }
  return nullptr;
}

std::string_view ParentOf(const KindList& kinds, std::string_view full_name) {
  const Kind* kind = KindOf(kinds, full_name);
  return kind == nullptr ? full_name
                         : full_name.substr(0, full_name.size() - kind->RowSuffix().size());
}

CompanionCounts& CountsOf(Summary& summary, const Kind& kind) {
  return summary.Kinds[std::string(kind.Id())];
}

}  // namespace stw::engine
