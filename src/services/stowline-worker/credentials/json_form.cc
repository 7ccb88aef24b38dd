/*
 * Turns logins into JSON text and back, for a keychain entry and for the whole credentials file.
 * Both encoders build an ordered list of members through CredentialMembers and differ only in
 * layout: Compact for the keychain, Indented for the file. Both decoders parse the text, check
 * that it is an object, and fill a login through ReadCredential. Text is assembled by hand, so the
 * order of the calls that add members is the order of the output.
 */
#include "services/stowline-worker/credentials/json_form.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/jsonfields/fields.h"
#include "platform/text/json_string.h"
#include "platform/text/rfc3339.h"

namespace stw::credentials {
namespace {

using json = nlohmann::json;

// An object's members in the order they are written: key, JSON value.
using Members = std::vector<std::pair<std::string, std::string>>;

// The result is a finished JSON string with its quotes. Members holds values in this encoded form,
// so the layout functions must copy them as they are and not encode them again.
std::string String(std::string_view s) {
  std::string out;
  text::AppendJSONString(out, s, text::HTML::kEscape);
  return out;
}

// An empty text and an absent one look the same once written.
void AddText(Members& members, const char* key, const std::string& value) {
  if (!value.empty()) members.emplace_back(key, String(value));
}

void AddTime(Members& members, const char* key, const std::optional<TimePoint>& value) {
  // Times are written in UTC, so the same instant gives the same text whatever zone the process
  // runs in.
  if (value) members.emplace_back(key, String(text::FormatRFC3339(*value, text::Zone::kUTC)));
}

// The fields of a login in their fixed order; empty texts and absent times
// are left out, the kind never.
Members CredentialMembers(const Credential& c) {
  Members members;
  // Each line below adds at the end, so moving one changes the bytes of both forms. A field added
  // here also needs its read in ReadCredential.
  members.emplace_back("kind", String(c.Kind));
  AddText(members, "access_token", c.AccessToken);
  AddText(members, "refresh_token", c.RefreshToken);
  AddTime(members, "expires_at", c.ExpiresAt);
  AddTime(members, "refresh_expires_at", c.RefreshExpiresAt);
  AddText(members, "login", c.Login);
  AddText(members, "client_id", c.ClientID);
  AddTime(members, "created_at", c.CreatedAt);
  AddText(members, "note", c.Note);
  return members;
}

std::string Compact(const Members& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    // The key is plain text and is encoded here; the value already is JSON, possibly a nested
    // object.
    out += String(members[i].first) + ":" + members[i].second;
  }
  return out + "}";
}

// An object at the given depth, two spaces per level; empty: "{}".
std::string Indented(const Members& members, size_t depth) {
  if (members.empty()) return "{}";
  // Members sit one level deeper than the closing brace. At depth 2 that is 6 spaces before each
  // member and 4 before the brace; the opening brace gets none, because it follows its key on the
  // same line.
  const std::string inner((depth + 1) * 2, ' ');
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += inner + String(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + std::string(depth * 2, ' ') + "}";
}

// The login in object, read strictly.
void ReadCredential(jsonfields::Reader& r, Credential& c) {
  // The results of the reads are not checked here: the caller must call Done on the reader after
  // its last read to learn whether they went well.
  r.Read("kind", c.Kind);
  r.Read("access_token", c.AccessToken);
  r.Read("refresh_token", c.RefreshToken);
  r.ReadTime("expires_at", c.ExpiresAt);
  r.ReadTime("refresh_expires_at", c.RefreshExpiresAt);
  r.Read("login", c.Login);
  r.Read("client_id", c.ClientID);
  r.ReadTime("created_at", c.CreatedAt);
  r.Read("note", c.Note);
}

}  // namespace

std::string EncodeKeychainEntry(const Credential& credential) {
  return Compact(CredentialMembers(credential));
}

Result<Credential> DecodeKeychainEntry(std::string_view text) {
  STW_ASSIGN_OR_RETURN(const json parsed, jsonfields::Parse(text));
  if (!parsed.is_object()) return Fail(Errorf("a login is not a JSON object"));
  jsonfields::Reader r(parsed, jsonfields::Mode::kStrict);
  Credential c;
  ReadCredential(r, c);
  STW_TRY(r.Done());
  return c;
}

std::string EncodeDocument(const Document& document) {
  Members entries;
  for (const auto& [key, entry] : document.credentials) {
    Members members = CredentialMembers(entry.credential);
    // The backend belongs to the file alone, so it is added here and not in CredentialMembers,
    // which also feeds the keychain entry.
    members.emplace_back("store", String(std::string(BackendName(entry.store))));
    // Depth 2, because a login lies inside "credentials", which lies inside the top object. The
    // three closing braces are then indented by 4, 2 and 0 spaces.
    entries.emplace_back(key, Indented(members, 2));
  }
  const Members top = {{"version", std::to_string(document.version)},
                       {"credentials", Indented(entries, 1)}};
  return Indented(top, 0) + "\n";
}

Result<Document> DecodeDocument(std::string_view text) {
  STW_ASSIGN_OR_RETURN(const json parsed, jsonfields::Parse(text));
  if (!parsed.is_object()) return Fail(Errorf("the file is not a JSON object"));
  Document document;
  document.version = 0;  // a file without a version is read as it is
  // Starting from an empty object lets a file without "credentials" count as one without logins.
  json entries = json::object();
  jsonfields::Reader top(parsed, jsonfields::Mode::kStrict);
  top.Read("version", document.version);
  top.Read("credentials", entries);
  STW_TRY(top.Done());
  if (!entries.is_object()) return Fail(Errorf("member \"credentials\" is not a JSON object"));
  for (const auto& [key, value] : entries.items()) {
    if (!value.is_object()) return Fail(Errorf("a login is not a JSON object"));
    jsonfields::Reader r(value, jsonfields::Mode::kStrict);
    Entry entry;
    ReadCredential(r, entry.credential);
    std::string store;
    r.Read("store", store);
    // Anything but the keychain is the file, as the file has always been read.
    entry.store = store == BackendName(Backend::kKeychain) ? Backend::kKeychain : Backend::kFile;
    // Done comes after "store" has been read from the same reader. One bad login fails the whole
    // document, so a caller never gets a partial list.
    STW_TRY(r.Done());
    document.credentials.emplace(key, std::move(entry));
  }
  return document;
}

}  // namespace stw::credentials
