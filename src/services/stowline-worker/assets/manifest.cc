#include "services/stowline-worker/assets/manifest.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/jsonfields/fields.h"

namespace stw::assets {
namespace {

using nlohmann::json;

bool Before(const Entry& a, const Entry& b) {
  return std::pair(a.ReleaseID, a.AssetID) < std::pair(b.ReleaseID, b.AssetID);
}

// A name as one file name, never a way out of its directory.
std::string SafePart(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\0', '_');
  if (out.empty() || out == "." || out == "..") out.insert(0, "_");
  return out;
}

// The longest file name the file systems take, in bytes.
constexpr size_t kMaxFileName = NAME_MAX;
// A shortened name keeps an extension up to this long (".gz", ".AppImage").
constexpr size_t kMaxExtension = 16;
// Of the whole name's SHA-256 in a shortened one: 64 bits tell the names of
// one release apart.
constexpr size_t kDigestDigits = 16;

// name, or when it is longer than a file name can be, its start (cut
// between characters, never inside one), "~", a digest of the whole name and
// its extension: still read as the name, the same every time, and two long
// names with one start never meet.
std::string Fitted(std::string name) {
  if (name.size() <= kMaxFileName) return name;
  std::string_view extension;
  if (const size_t dot = name.rfind('.');
      dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtension)
    extension = std::string_view(name).substr(dot);
  const std::string digest = "~" + crypto::Sha256Hex(name).substr(0, kDigestDigits);
  size_t keep = kMaxFileName - digest.size() - extension.size();
  // A UTF-8 continuation byte is 10xxxxxx: the cut goes before its character.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + digest + std::string(extension);
}

}  // namespace

std::string Format(const Manifest& manifest, bool with_etag) {
  json entries = json::array();
  std::vector<const Entry*> ordered;
  ordered.reserve(manifest.Entries.size());
  for (const Entry& entry : manifest.Entries) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const Entry* a, const Entry* b) { return Before(*a, *b); });
  for (const Entry* e : ordered) {
    entries.push_back({{"release_id", e->ReleaseID},
                       {"tag", e->Tag},
                       {"asset_id", e->AssetID},
                       {"name", e->Name},
                       {"size", e->Size},
                       {"updated_at", e->UpdatedAt},
                       {"sha256", e->SHA256},
                       {"key", e->Key},
                       {"stored_size", e->StoredSize},
                       {"stored_sha256", e->StoredSHA256}});
  }
  json out = {{"assets", std::move(entries)}};
  if (with_etag) {
    out["etag"] = manifest.ETag;
    if (!manifest.ReleaseTags.empty()) out["release_tags"] = manifest.ReleaseTags;
  }
  // Keys in order and no indentation: the same entries, the same bytes.
  return out.dump() + "\n";
}

Result<Manifest> Parse(std::string_view text) {
  STW_ASSIGN_OR_RETURN(const json document, jsonfields::Parse(text));
  if (!document.is_object()) return Fail(Errorf("assets manifest: not a JSON object"));
  Manifest manifest;
  jsonfields::Reader top(document, jsonfields::Mode::kStrict);
  json entries;
  top.Read("etag", manifest.ETag);
  top.Read("release_tags", manifest.ReleaseTags);
  top.Read("assets", entries);
  top.OnlyKeys({"etag", "release_tags", "assets"});
  STW_TRY_WRAP(top.Done(), "assets manifest");
  if (!entries.is_array()) return Fail(Errorf("assets manifest: \"assets\" is not a list"));
  std::set<int64_t> seen;
  for (const json& item : entries) {
    Entry e;
    jsonfields::Reader r(item, jsonfields::Mode::kStrict);
    r.Read("release_id", e.ReleaseID);
    r.Read("tag", e.Tag);
    r.Read("asset_id", e.AssetID);
    r.Read("name", e.Name);
    r.Read("size", e.Size);
    r.Read("updated_at", e.UpdatedAt);
    r.Read("sha256", e.SHA256);
    r.Read("key", e.Key);
    r.Read("stored_size", e.StoredSize);
    r.Read("stored_sha256", e.StoredSHA256);
    STW_TRY_WRAP(r.Done(), "assets manifest");
    if (!item.is_object() || e.AssetID <= 0 || e.Key.empty() || e.StoredSHA256.size() != 64)
      return Fail(Errorf("assets manifest: an entry without an asset id, key or digest"));
    if (!seen.insert(e.AssetID).second)
      return Fail(Errorf("assets manifest: asset {} is listed twice", e.AssetID));
    manifest.Entries.push_back(std::move(e));
  }
  std::sort(manifest.Entries.begin(), manifest.Entries.end(), Before);
  return manifest;
}

std::vector<std::pair<const Entry*, std::string>> RestorePaths(const Manifest& manifest) {
  std::vector<std::pair<const Entry*, std::string>> out;
  out.reserve(manifest.Entries.size());
  std::set<std::string> taken;
  // The newest asset of a name keeps it: asset ids grow with time.
  std::vector<const Entry*> newest_first;
  newest_first.reserve(manifest.Entries.size());
  for (const Entry& entry : manifest.Entries) newest_first.push_back(&entry);
  std::sort(newest_first.begin(), newest_first.end(),
            [](const Entry* a, const Entry* b) { return a->AssetID > b->AssetID; });
  for (const Entry* e : newest_first) {
    const std::string tag = Fitted(SafePart(e->Tag));
    std::string path = tag + "/" + Fitted(SafePart(e->Name));
    if (!taken.insert(path).second) {
      path = tag + "/" + Fitted(std::to_string(e->AssetID) + "-" + SafePart(e->Name));
      taken.insert(path);
    }
    out.emplace_back(e, std::move(path));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return Before(*a.first, *b.first); });
  return out;
}

}  // namespace stw::assets
