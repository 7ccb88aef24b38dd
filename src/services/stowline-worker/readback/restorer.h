// Brings archived repositories back from the sink: each archive read back
// and checked as verify checks it, then restored beside its target and
// renamed into place, so no partial repository ever stands under its final
// name; one table line per repository and a summary.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gitexec/gitexec.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/readback/stored_kind.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

struct ReadBack;

struct RestoreOptions {
  std::string to;         // the directory the repositories go into (absolute)
  bool previous = false;  // the previous generation instead of the current archive
  std::string at;         // else a kept generation, by the start of its time
  bool dry_run = false;   // only list what would be restored
  bool force = false;     // replace existing targets (once the new copy is complete)
  int concurrency = 1;
  // What encrypted archives are decrypted with; none: they are not restored.
  const std::vector<age::Identity>* identities = nullptr;
};

class Restorer {
 public:
  // kinds: what is kept beside the repositories, restored as each says.
  Restorer(std::ostream& out, state::Store& store, sink::Sink& sink, StoredKinds kinds,
           archive::Maker maker, RestoreOptions options);

  // Restores the named repositories (owner/name, any letter case; every
  // archived one when empty). Fails with exit status 1 when one was not
  // restored, and with a usage error for names the state has no archive of.
  Status Run(const Context& ctx, const std::vector<std::string>& names);
  // Lists what can be restored of the named repositories (every archived
  // one when empty): the current archive, the sink's previous generation,
  // and each kept generation, with their sizes.
  Status List(const Context& ctx, const std::vector<std::string>& names);

  struct Target;
  struct Outcome;
  struct Note;

 private:
  Outcome restore(const Context& ctx, const Target& target) const;
  // Says there is nothing to restore.
  Status nothingRecorded() const;
  // Unpacks what a kind's row holds as the kind says, keeping its notes.
  Status unpackKind(const Context& ctx, const StoredKind& kind, const state::Repo& row,
                    std::string source, const std::string& staging, const Target& target,
                    std::vector<Note>& notes) const;
  Status unpack(const Context& ctx, const Target& target, const ReadBack& read,
                const std::string& staging, std::vector<Note>& notes) const;
  Status pointHead(const Context& ctx, const Target& target, const std::string& repository) const;

  std::ostream& out_;
  state::Store& store_;
  sink::Sink& sink_;
  StoredKinds kinds_;
  archive::Maker maker_;
  RestoreOptions options_;
};

// Whether name is a safe owner/name: two parts of letters, digits, ".",
// "-" and "_", neither "." nor "..". A part may begin with "-", as GitHub
// allows: the paths made of it are never handed to a program as its own
// argument (git runs in them, tar and git take them after --to's absolute
// path).
bool SafeRepoName(std::string_view name);

}  // namespace stw::readback
