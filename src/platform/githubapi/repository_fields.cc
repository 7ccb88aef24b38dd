/*
 * Maps JSON keys to the members of a repository or its owner and checks that each value has the
 * right kind. A decoder calls one of the two setters per key, and the setter picks a typed helper
 * that either stores the value or returns the problem in words. An empty optional therefore means
 * "no problem", not "field set": unknown keys, nulls, objects and arrays give it too.
 */
#include "platform/githubapi/repository_fields.h"

#include <fmt/format.h>

#include "platform/text/rfc3339.h"

namespace stw::githubapi {
namespace {

using Kind = Scalar::Kind;

// Null, an object or an array: the field keeps its value.
bool Ignored(const Scalar& value) {
  return value.kind == Kind::kNull || value.kind == Kind::kOther;
}

// Reports null as a problem as well, so callers test Ignored first.
std::optional<std::string> NotText(std::string_view key, const Scalar& value) {
  if (value.kind == Kind::kString) return std::nullopt;
  return fmt::format("repository field \"{}\" must be a string", key);
}

// Moves the text out of value, so the caller must fill it again before the next use.
std::optional<std::string> Text(std::string_view key, Scalar& value, std::string& target) {
  if (Ignored(value)) return std::nullopt;
  if (auto problem = NotText(key, value)) return problem;
  target = std::move(value.text);
  return std::nullopt;
}

// Kinds are not converted: a kFloat value is refused even when it is whole, and so is a number in
// quotes.
std::optional<std::string> Integer(std::string_view key, const Scalar& value, int64_t& target) {
  if (Ignored(value)) return std::nullopt;
  if (value.kind != Kind::kInt)
    return fmt::format("repository field \"{}\" must be a whole number", key);
  target = value.integer;
  return std::nullopt;
}

std::optional<std::string> Boolean(std::string_view key, const Scalar& value, bool& target) {
  if (Ignored(value)) return std::nullopt;
  if (value.kind != Kind::kBool)
    return fmt::format("repository field \"{}\" must be true or false", key);
  target = value.boolean;
  return std::nullopt;
}

}  // namespace

// Keys are compared exactly, case included. On a problem the member keeps what it had, while
// members set by earlier calls stay set.
std::optional<std::string> SetRepositoryField(Repository& r, std::string_view key, Scalar& value) {
  if (key == "id") return Integer(key, value, r.ID);
  if (key == "full_name") return Text(key, value, r.FullName);
  if (key == "name") return Text(key, value, r.Name);
  if (key == "private") return Boolean(key, value, r.Private);
  if (key == "visibility") return Text(key, value, r.Visibility);
  if (key == "fork") return Boolean(key, value, r.Fork);
  if (key == "archived") return Boolean(key, value, r.Archived);
  if (key == "disabled") return Boolean(key, value, r.Disabled);
  if (key == "has_wiki") return Boolean(key, value, r.HasWiki);
  if (key == "size") return Integer(key, value, r.Size);
  if (key == "default_branch") return Text(key, value, r.DefaultBranch);
  if (key == "clone_url") return Text(key, value, r.CloneURL);
  if (key == "ssh_url") return Text(key, value, r.SSHURL);
  if (key == "html_url") return Text(key, value, r.HTMLURL);
  if (key == "pushed_at") {
    if (Ignored(value)) return std::nullopt;
    if (auto problem = NotText(key, value)) return problem;
    // An empty time counts as absent, like null, instead of failing to parse.
    if (value.text.empty()) return std::nullopt;
    auto t = text::ParseRFC3339(value.text);
    // This message comes from the time parser and does not name the field.
    if (!t) return t.error().Message();
    r.PushedAt = *t;
  }
  return std::nullopt;
}

std::optional<std::string> SetOwnerField(Owner& owner, std::string_view key, Scalar& value) {
  if (key == "login") return Text(key, value, owner.Login);
  if (key == "type") return Text(key, value, owner.Type);
  return std::nullopt;
}

}  // namespace stw::githubapi
