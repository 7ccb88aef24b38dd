// Checks every archive the state records: read back from the sink, compared
// with the state and the sink's own checksum, and restored in a temporary
// directory; one table line per archive and a summary.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/readback/stored_kind.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

struct ArchiveProblem;
struct ReadBack;

class Verifier {
 public:
  // How encrypted archives are checked: opened with identities (none:
  // checked as far as that goes without a key), and expected to be
  // encrypted to one of recipients (as the state records them; "": any).
  struct Keys {
    const std::vector<age::Identity>* identities = nullptr;
    std::string recipients;
  };

  // kinds: what is kept beside the repositories, checked as each says.
  // uncommitted: the files of the sink's working copy that a run wrote but
  // did not commit; they are reported, not read.
  Verifier(std::ostream& out, state::Store& store, sink::Sink& sink, StoredKinds kinds,
           archive::Maker maker, bool hash_only, std::set<std::string> uncommitted, Keys keys);

  // Checks the archives of the only names (every archive when empty). Fails
  // with exit status 1 when one failed its check.
  Status Run(const Context& ctx, const std::vector<std::string>& only);

 private:
  struct Target;
  struct Checked;
  Checked Check(const Context& ctx, const Target& target);
  // An archive this machine could not check: its cause, never damage.
  static Checked LocallyUnchecked(const std::string& cause, int64_t bytes);
  // What a problem reading an archive back says of it.
  static Checked FromProblem(const ArchiveProblem& problem, int64_t bytes);
  Checked SealedCheck(const Target& target, const ReadBack& read) const;
  // The manifest of a kind that names stored objects, read back: it parses
  // where it is readable, and every object the state records it names is
  // stored with its digest.
  Checked CheckNamedFiles(const Context& ctx, const StoredKind& kind, const Target& target,
                          const ReadBack& read);
  bool ChangedSince(const Context& ctx, const Target& target);

  std::ostream& out_;
  state::Store& store_;
  sink::Sink& sink_;
  StoredKinds kinds_;
  archive::Maker maker_;
  bool hash_only_;
  std::set<std::string> uncommitted_;
  Keys keys_;
  // The objects manifests name found sound in this check.
  std::set<std::string> checked_;
};

}  // namespace stw::readback
