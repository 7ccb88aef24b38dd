// What a repository's release assets backup holds: one entry per asset ever
// stored, with where it is stored and the digests of its content and of the
// stored bytes (which differ only when it is stored encrypted). The
// manifest is the assets row's archive, written so that the same entries
// always give the same bytes; the row also keeps it, with the entity tag of
// the releases listing and the tags of its releases past the listing's cap,
// as where the last reading was left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::assets {

struct Entry {
  int64_t ReleaseID = 0;
  std::string Tag;  // the release's tag name
  int64_t AssetID = 0;
  std::string Name;       // the asset's file name on GitHub
  int64_t Size = 0;       // of its content
  std::string UpdatedAt;  // as GitHub writes it
  std::string SHA256;     // of its content
  std::string Key;        // where the sink holds it
  int64_t StoredSize = 0;
  std::string StoredSHA256;
  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::string ETag;            // of the releases listing's first page; not in the archive
  std::vector<Entry> Entries;  // by release id, then asset id
  // githubapi::Releases::Tags of the last reading (empty unless the listing
  // was capped); not in the archive.
  std::vector<std::string> ReleaseTags;
  bool operator==(const Manifest&) const = default;
};

// The manifest as JSON; with_etag: as the row keeps it (with the entity tag
// and the release tags), else as stored.
std::string Format(const Manifest& manifest, bool with_etag);
// Reads either form strictly; the entries come back ordered.
Result<Manifest> Parse(std::string_view text);

// Where restore writes each entry, relative to the restored assets'
// directory: "<tag>/<name>", each part made safe as one file name ("/" and
// NUL become "_", "." and ".." and the empty name get a "_" before them); an
// entry whose place another already took gets "<asset id>-" before its name.
// A part longer than a file name can be (255 bytes) keeps its start, cut
// between characters, then "~", 16 hex digits of its SHA-256 and its
// extension.
std::vector<std::pair<const Entry*, std::string>> RestorePaths(const Manifest& manifest);

}  // namespace stw::assets
