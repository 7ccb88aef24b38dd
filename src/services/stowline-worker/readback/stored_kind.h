// A kind of thing kept beside a repository under a row of its own, as verify
// and restore read it back: how its rows are named, where it is restored
// and how, and what stored objects its manifest names. readback loops over
// the kinds it is given and names none; a row no kind names is a
// repository's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

// Where a kind is restored.
enum class Place {
  // A repository of its own, under its own name (as "<name>.wiki.git"): its
  // archive is a bundle or a tarball, told by its key.
  kOwnRepository,
  // Files beside its repository's, in a directory of its name and
  // DirectorySuffix, written by Unpack from its archive.
  kBeside,
  // Into its repository's restored bundle, by Unpack from what its row
  // records; never restored or listed on its own.
  kInto,
};

// One file a row's manifest names, stored under a key of its own.
struct StoredObject {
  std::string label;  // how messages name it: "asset v1/x.tgz"
  std::string key;
  int64_t size = 0;    // as stored
  std::string sha256;  // of the stored bytes
};

// What a kind's Unpack reads from and writes into.
struct Unpacking {
  sink::Sink& sink;
  const archive::Maker& maker;
  // What objects stored encrypted are decrypted with; none: they are not.
  const std::vector<age::Identity>* identities = nullptr;
  const state::Repo& row;  // the kind's own row
  // Its archive read back (kBeside); empty for kInto.
  std::string source;
  // Where it is written: an empty directory (kBeside) or its repository's
  // restored bundle (kInto), renamed to target once complete.
  std::filesystem::path staging;
  std::filesystem::path target;
  // Lines said after the table under NotesHeading, such as what it wrote
  // under another name than its own.
  std::vector<std::string>& notes;
};

class StoredKind {
 public:
  virtual ~StoredKind() = default;

  // What its row name adds to its repository's: ".wiki", "#metadata", ...
  virtual std::string_view RowSuffix() const = 0;
  virtual Place Restored() const = 0;
  // The format its rows record, unless it is restored as a repository.
  virtual std::string_view Format() const { return {}; }
  // What the directory of a kind restored beside adds to its repository's
  // name: ".meta".
  virtual std::string_view DirectorySuffix() const { return {}; }

  // What verify checks of its archive read back at path beyond its digests
  // (that its documents parse); never asked of a repository of its own,
  // which is checked as one.
  virtual Status Check(const std::string& path) const;
  // Whether its row's manifest names stored objects, which verify reads
  // back with it.
  virtual bool NamesObjects() const { return false; }
  // The objects the manifest its row records names; fails when that does
  // not parse.
  virtual Result<std::vector<StoredObject>> ObjectsOf(const state::Repo& row) const;
  // What verify counts count of them as: "release assets".
  virtual std::string_view ObjectNoun(size_t count) const;

  // Writes what it holds where unpacking says (kBeside and kInto).
  virtual Status Unpack(const Context& ctx, const Unpacking& unpacking) const;
  // The heading of the lines its Unpack adds to the notes.
  virtual std::string_view NotesHeading() const { return {}; }

  // Whether full_name is a row of this kind.
  bool Names(std::string_view full_name) const {
    return full_name.size() > RowSuffix().size() && full_name.ends_with(RowSuffix());
  }
  // The repository a row of it belongs to; another name unchanged.
  std::string_view ParentOf(std::string_view full_name) const {
    return Names(full_name) ? full_name.substr(0, full_name.size() - RowSuffix().size())
                            : full_name;
  }
};

using StoredKinds = std::vector<std::shared_ptr<const StoredKind>>;

// The kind whose row full_name is, or null for a repository's.
const StoredKind* StoredKindOf(const StoredKinds& kinds, std::string_view full_name);
// The repository a row belongs to: a repository's row names itself.
std::string_view RepositoryOf(const StoredKinds& kinds, std::string_view full_name);
// The name a row or an operand of restore is restored by: without the
// suffix of each kind restored beside, in the order they are given.
std::string_view RestoredName(const StoredKinds& kinds, std::string_view name);

// The content of an archive read back at path: a manifest's text.
Result<std::string> ReadText(const std::string& path);

// Reads object back (decrypted with the identities unpacking gives),
// checked against its stored digest, and copies it to path; the digest of
// what was written.
Result<crypto::FileDigest> RestoreObject(const Context& ctx, const Unpacking& unpacking,
                                         const StoredObject& object,
                                         const std::filesystem::path& path,
                                         std::filesystem::copy_options options);

}  // namespace stw::readback
