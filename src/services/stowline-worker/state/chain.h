// The chain behind a bundle kept in increments: the full bundle the row
// records, then bundles of only what each later change added, and the refs
// each one leaves (a bundle cannot say that a ref was deleted, or list a ref
// whose commit it does not carry).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::state {

// Ref names ("HEAD", "refs/heads/main") and the objects they name.
using Refs = std::map<std::string, std::string, std::less<>>;

// One stored archive of a chain.
struct Link {
  std::string Key;  // empty for a change of refs alone, which stores nothing
  std::string SHA256;
  int64_t Size = 0;
  // The full bundle's refs, all of them; an increment's changes, where an
  // empty object means the ref was deleted.
  Refs Changes;
  bool operator==(const Link&) const = default;
};

struct Chain {
  // The full bundle first (its key is the row's archive key), then the
  // increments, oldest first. Empty: the archive is kept whole.
  std::vector<Link> Links;
  // The increments of the chain a new full bundle replaced, kept while that
  // chain is the previous generation (its full bundle is the sink's previous
  // generation of the key).
  std::vector<Link> Replaced;
  // The full bundle of that chain as it was recorded (its key the row's, its
  // refs not kept): what the sink's previous generation of the key is
  // checked against, whatever the sink's own checksum record says. An empty
  // key: not recorded (a state written before it was).
  Link ReplacedFull;
  bool operator==(const Chain&) const = default;

  bool Empty() const { return Links.empty() && Replaced.empty() && ReplacedFull.Key.empty(); }
  // Whether the chain's full bundle is stored under key.
  bool Heads(std::string_view key) const { return !Links.empty() && Links.front().Key == key; }
  // The keys of every stored increment, the chain before's included.
  std::vector<std::string> IncrementKeys() const;
  // The refs the first count links leave.
  Refs RefsAfter(size_t count) const;
  // The stored increments of the current chain and their total size.
  int64_t IncrementBytes() const;
};

// Whether link records the archive under key with that digest and size: a
// chain is read only on the archive it was made on, never on one another
// writer stored under its key since.
bool Describes(const Link& link, std::string_view key, std::string_view sha256, int64_t size);

// The changes of links[begin, end) together: a later link's change of a ref
// replaces an earlier one's, and a deletion stays one.
Refs MergedChanges(const std::vector<Link>& links, size_t begin, size_t end);

// The text the state keeps a chain in, and back; the empty chain is "".
std::string FormatChain(const Chain& chain);
Result<Chain> ParseChain(std::string_view text);

// Where increment number seq of the archive under key is stored: never the
// key of a full archive, which ends in its format's extension.
std::string IncrementKey(std::string_view key, int seq);
// The number of an increment key of key; 0 when it is none.
int IncrementNumber(std::string_view key, std::string_view increment_key);
// The key an increment key was made from; empty when it is none.
std::string_view IncrementSource(std::string_view increment_key);

}  // namespace stw::state
