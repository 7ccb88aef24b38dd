#include "services/stowline-worker/engine/chains.h"

#include <algorithm>

#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

// The changes that turn the refs before into the refs after.
state::Refs Changes(const state::Refs& before, const archive::Refs& after) {
  state::Refs changes;
  for (const auto& [name, object] : before) {
    if (!after.contains(name)) changes.emplace(name, "");
  }
  for (const auto& [name, object] : after) {
    const auto old = before.find(name);
    if (old == before.end() || old->second != object) changes.emplace(name, object);
  }
  return changes;
}

// Planning's reasons that ask for a whole new archive.
bool MakesWhole(Code code) {
  return code == Code::kForced || code == Code::kFormatChanged || code == Code::kKeyChanged ||
         code == Code::kChainStale || DoubtsStored(code);
}

}  // namespace

bool DoubtsStored(Code code) {
  return code == Code::kArchiveMissing || code == Code::kArchiveUnchecked ||
         code == Code::kArchiveDiffers || code == Code::kArchiveDamaged;
}

std::optional<archive::Refs> IncrementBase(const Item& item, std::string_view format,
                                           std::string_view recipients) {
  if (item.prev == nullptr || format != settings::kBundle || MakesWhole(item.code) ||
      item.prev->EncryptedTo != recipients)
    return std::nullopt;
  const state::Repo& prev = *item.prev;
  const auto& links = prev.Chain.Links;
  if (prev.ArchiveKey != item.key || !state::ChainHeadsArchive(prev)) return std::nullopt;
  if (links.size() - 1 >= settings::kMaxIncrements ||
      prev.Chain.IncrementBytes() * 100 >= links.front().Size * settings::kMaxIncrementShare)
    return std::nullopt;
  return prev.Chain.RefsAfter(links.size());
}

std::string NextIncrementKey(const Item& item) {
  int last = 0;
  if (item.prev != nullptr) {
    for (const auto& key : item.prev->Chain.IncrementKeys())
      last = std::max(last, state::IncrementNumber(item.key, key));
    // Kept generations may read increments of chains long gone.
    for (const auto& key : state::GenerationKeys(item.prev->Generations))
      last = std::max(last, state::IncrementNumber(item.key, key));
  }
  return state::IncrementKey(item.key, last + 1);
}

void ExtendChain(state::Repo& row, const ChainStep& step, const std::string& previous_key,
                 std::vector<std::string>& obsolete) {
  state::Chain& chain = row.Chain;
  const auto retire = [&obsolete](const std::vector<state::Link>& links) {
    for (const auto& link : links) {
      if (!link.Key.empty()) obsolete.push_back(link.Key);
    }
  };
  // The chain before is read only on the archive it was made on.
  const bool trusted = state::ChainHeadsArchive(row);
  retire(chain.Replaced);
  chain.Replaced.clear();
  chain.ReplacedFull = {};
  if (step.increment && trusted) {
    // The chain without this link is now the previous generation: the one
    // before it, whole or in a chain, is no generation any more.
    if (chain.Links.size() == 1 && !previous_key.empty()) obsolete.push_back(previous_key);
    const state::Refs before = chain.RefsAfter(chain.Links.size());
    chain.Links.push_back({step.key, step.sha256, step.size, Changes(before, step.refs)});
    return;
  }
  // A whole archive: the chain it replaces becomes the previous generation,
  // its full bundle kept by the sink under the key, when the sink keeps one.
  // Made again over the same refs (a lost checksum, a forced run), it holds
  // what the chain's newest change made: the previous generation stays the
  // one before that change.
  std::vector<state::Link> increments;
  if (!chain.Links.empty()) increments.assign(chain.Links.begin() + 1, chain.Links.end());
  const bool kept =
      trusted && !previous_key.empty() && chain.Heads(step.key) && !step.replaces_doubted;
  if (kept) {
    if (!increments.empty() && !step.refs.empty() &&
        chain.RefsAfter(chain.Links.size()) == step.refs) {
      retire({increments.back()});
      increments.pop_back();
    }
    chain.ReplacedFull = chain.Links.front();
    chain.ReplacedFull.Changes.clear();
    chain.Replaced = std::move(increments);
  } else {
    retire(increments);
  }
  chain.Links.clear();
  if (!step.refs.empty()) {
    chain.Links.push_back({step.key, step.sha256, step.size, step.refs});
  }
}

}  // namespace stw::engine
