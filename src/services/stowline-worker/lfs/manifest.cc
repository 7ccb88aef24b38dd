#include "services/stowline-worker/lfs/manifest.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/jsonfields/fields.h"
#include "services/stowline-worker/settings/lfs.h"

namespace stw::lfs {

using nlohmann::json;

std::string Format(const Manifest& manifest) {
  std::vector<const Object*> ordered;
  ordered.reserve(manifest.Objects.size());
  for (const Object& object : manifest.Objects) ordered.push_back(&object);
  std::sort(ordered.begin(), ordered.end(),
            [](const Object* a, const Object* b) { return a->OID < b->OID; });
  json objects = json::array();
  for (const Object* o : ordered) {
    objects.push_back({{"oid", o->OID},
                       {"size", o->Size},
                       {"key", o->Key},
                       {"stored_size", o->StoredSize},
                       {"stored_sha256", o->StoredSHA256}});
  }
  return json{{"objects", std::move(objects)}, {"missing_on_server", manifest.MissingOnServer}}
             .dump() +
         "\n";
}

Result<Manifest> Parse(std::string_view text) {
  STW_ASSIGN_OR_RETURN(const json document, jsonfields::Parse(text));
  if (!document.is_object()) return Fail(Errorf("LFS manifest: not a JSON object"));
  Manifest manifest;
  json objects;
  int64_t missing = 0;
  jsonfields::Reader top(document, jsonfields::Mode::kStrict);
  top.Read("objects", objects);
  top.Read("missing_on_server", missing);
  top.OnlyKeys({"objects", "missing_on_server"});
  STW_TRY_WRAP(top.Done(), "LFS manifest");
  if (!objects.is_array()) return Fail(Errorf("LFS manifest: \"objects\" is not a list"));
  manifest.MissingOnServer = static_cast<int>(missing);
  manifest.Objects.reserve(objects.size());
  for (const json& item : objects) {
    Object o;
    jsonfields::Reader r(item, jsonfields::Mode::kStrict);
    r.Read("oid", o.OID);
    r.Read("size", o.Size);
    r.Read("key", o.Key);
    r.Read("stored_size", o.StoredSize);
    r.Read("stored_sha256", o.StoredSHA256);
    STW_TRY_WRAP(r.Done(), "LFS manifest");
    if (!settings::IsLFSObjectID(o.OID) || o.Key.empty() ||
        !settings::IsLFSObjectID(o.StoredSHA256))
      return Fail(Errorf("LFS manifest: an object without an id, key or digest"));
    manifest.Objects.push_back(std::move(o));
  }
  std::sort(manifest.Objects.begin(), manifest.Objects.end(),
            [](const Object& a, const Object& b) { return a.OID < b.OID; });
  if (std::adjacent_find(manifest.Objects.begin(), manifest.Objects.end(),
                         [](const Object& a, const Object& b) { return a.OID == b.OID; }) !=
      manifest.Objects.end())
    return Fail(Errorf("LFS manifest: an object is listed twice"));
  return manifest;
}

int MissingOnServerOf(std::string_view text) {
  // Format's keys come in order, the count first.
  constexpr std::string_view kStart = R"({"missing_on_server":)";
  if (text.starts_with(kStart)) {
    int missing = 0;
    const std::string_view digits = text.substr(kStart.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), missing);
    if (ec == std::errc() && end != digits.data() && *end == ',') return missing;
  }
  const auto manifest = Parse(text);
  return manifest ? manifest->MissingOnServer : 0;
}

}  // namespace stw::lfs
