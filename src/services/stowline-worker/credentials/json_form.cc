#include "services/stowline-worker/credentials/json_form.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/text/json_errors.h"
#include "platform/text/json_string.h"
#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"

namespace stw::credentials {
namespace {

using json = nlohmann::json;

// An object's members in the order they are written: key, JSON value.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string String(std::string_view s) {
  std::string out;
  text::AppendJSONString(out, s, text::HTML::kEscape);
  return out;
}

void AddText(Members& members, const char* key, const std::string& value) {
  if (!value.empty()) members.emplace_back(key, String(value));
}

void AddTime(Members& members, const char* key, const std::optional<TimePoint>& value) {
  if (value) members.emplace_back(key, String(text::FormatRFC3339(*value, text::Zone::kUTC)));
}

// The fields of a login in their fixed order; empty texts and absent times
// are left out, the kind never.
Members CredentialMembers(const Credential& c) {
  Members members;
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
    out += String(members[i].first) + ":" + members[i].second;
  }
  return out + "}";
}

// An object at the given depth, two spaces per level; empty: "{}".
std::string Indented(const Members& members, size_t depth) {
  if (members.empty()) return "{}";
  const std::string inner((depth + 1) * 2, ' ');
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += inner + String(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + std::string(depth * 2, ' ') + "}";
}

// A member of the wrong kind, in plain words.
struct MemberError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
void Member(const json& object, const char* key, T& target) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  try {
    target = it->get<T>();
  } catch (const json::type_error& e) {
    throw MemberError(
        fmt::format("member {}: {}", text::Quote(key), text::WithoutJSONTag(e.what())));
  }
}

void TimeMember(const json& object, const char* key, std::optional<TimePoint>& target) {
  std::string written;
  Member(object, key, written);
  if (written.empty()) return;
  auto parsed = text::ParseRFC3339(written);
  if (!parsed) throw MemberError(fmt::format("member {}: {}", text::Quote(key), parsed.error()));
  target = *parsed;
}

Credential CredentialOf(const json& object) {
  if (!object.is_object()) throw MemberError("a login is not a JSON object");
  Credential c;
  Member(object, "kind", c.Kind);
  Member(object, "access_token", c.AccessToken);
  Member(object, "refresh_token", c.RefreshToken);
  TimeMember(object, "expires_at", c.ExpiresAt);
  TimeMember(object, "refresh_expires_at", c.RefreshExpiresAt);
  Member(object, "login", c.Login);
  Member(object, "client_id", c.ClientID);
  TimeMember(object, "created_at", c.CreatedAt);
  Member(object, "note", c.Note);
  return c;
}

// The parsed text, or the parser's complaint in plain words.
Result<json> Parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    return Fail(Errorf("{}", text::JSONSyntaxError(text, e.byte)));
  }
}

}  // namespace

std::string EncodeKeychainEntry(const Credential& credential) {
  return Compact(CredentialMembers(credential));
}

Result<Credential> DecodeKeychainEntry(std::string_view text) {
  STW_ASSIGN_OR_RETURN(const json parsed, Parse(text));
  try {
    return CredentialOf(parsed);
  } catch (const MemberError& e) {
    return Fail(Errorf("{}", e.what()));
  }
}

std::string EncodeDocument(const Document& document) {
  Members entries;
  for (const auto& [key, entry] : document.credentials) {
    Members members = CredentialMembers(entry.credential);
    members.emplace_back("store", String(entry.store));
    entries.emplace_back(key, Indented(members, 2));
  }
  const Members top = {{"version", std::to_string(document.version)},
                       {"credentials", Indented(entries, 1)}};
  return Indented(top, 0) + "\n";
}

Result<Document> DecodeDocument(std::string_view text) {
  STW_ASSIGN_OR_RETURN(const json parsed, Parse(text));
  try {
    if (!parsed.is_object()) throw MemberError("the file is not a JSON object");
    Document document;
    document.version = 0;  // a file without a version is read as it is
    Member(parsed, "version", document.version);
    json entries = json::object();
    Member(parsed, "credentials", entries);
    if (!entries.is_object()) throw MemberError("member \"credentials\" is not a JSON object");
    for (const auto& [key, value] : entries.items()) {
      Entry entry;
      entry.credential = CredentialOf(value);
      Member(value, "store", entry.store);
      document.credentials.emplace(key, std::move(entry));
    }
    return document;
  } catch (const MemberError& e) {
    return Fail(Errorf("{}", e.what()));
  }
}

}  // namespace stw::credentials
