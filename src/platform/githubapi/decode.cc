#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/githubapi/githubapi.h"
#include "platform/text/json_errors.h"
#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"

namespace stw::githubapi {
namespace {

using json = nlohmann::json;

// A member of the wrong kind, in plain words.
struct MemberError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads an optional member, leaving the target unchanged when it is absent
// or null; a member of the wrong kind throws MemberError.
template <typename T>
void Member(const json& object, const char* key, T& target) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  try {
    target = it->get<T>();
  } catch (const json::type_error& e) {
    throw MemberError(fmt::format("member {}: {}", text::Quote(key), text::WithoutJSONTag(e.what())));
  }
}

Owner OwnerFrom(const json& j) {
  Owner owner;
  if (!j.is_object()) return owner;
  Member(j, "login", owner.Login);
  Member(j, "type", owner.Type);
  return owner;
}

Result<Repository> RepositoryFrom(const json& j) {
  if (!j.is_object()) return Fail(Errorf("a repository is not a JSON object"));
  Repository r;
  Member(j, "id", r.ID);
  Member(j, "full_name", r.FullName);
  Member(j, "name", r.Name);
  if (auto it = j.find("owner"); it != j.end()) r.Owner = OwnerFrom(*it);
  Member(j, "private", r.Private);
  Member(j, "visibility", r.Visibility);
  Member(j, "fork", r.Fork);
  Member(j, "archived", r.Archived);
  Member(j, "disabled", r.Disabled);
  Member(j, "size", r.Size);
  Member(j, "default_branch", r.DefaultBranch);
  std::string pushed;
  Member(j, "pushed_at", pushed);
  if (!pushed.empty()) {
    STW_ASSIGN_OR_RETURN(const TimePoint t, text::ParseRFC3339(pushed));
    r.PushedAt = t;
  }
  Member(j, "clone_url", r.CloneURL);
  Member(j, "ssh_url", r.SSHURL);
  Member(j, "html_url", r.HTMLURL);
  return r;
}

// Runs a decoder over body, turning what the JSON library throws into
// plain-worded errors.
template <typename F>
auto Guard(std::string_view body, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const json::parse_error& e) {
    return Fail(Errorf("{}", text::JSONSyntaxError(body, e.byte)));
  } catch (const json::exception& e) {
    return Fail(Errorf("{}", text::WithoutJSONTag(e.what())));
  } catch (const MemberError& e) {
    return Fail(Errorf("{}", e.what()));
  }
}

}  // namespace

Result<std::vector<Installation>> DecodeInstallations(std::string_view body) {
  return Guard(body, [&]() -> Result<std::vector<Installation>> {
    const json j = json::parse(body);
    const auto it = j.is_object() ? j.find("installations") : j.end();
    if (!j.is_object() || it == j.end() || !it->is_array()) {
      return Fail(Errorf("response object has no \"installations\" array"));
    }
    std::vector<Installation> out;
    for (const auto& item : *it) {
      Installation inst;
      Member(item, "id", inst.ID);
      if (auto account = item.find("account"); account != item.end())
        inst.Account = OwnerFrom(*account);
      Member(item, "app_slug", inst.AppSlug);
      Member(item, "repository_selection", inst.RepositorySelection);
      out.push_back(std::move(inst));
    }
    return out;
  });
}

Result<Repository> DecodeRepository(std::string_view body) {
  return Guard(body, [&]() -> Result<Repository> { return RepositoryFrom(json::parse(body)); });
}

Result<User> DecodeUser(std::string_view body) {
  return Guard(body, [&]() -> Result<User> {
    const json j = json::parse(body);
    if (!j.is_object()) return Fail(Errorf("the user is not a JSON object"));
    User user;
    Member(j, "login", user.Login);
    Member(j, "id", user.ID);
    return user;
  });
}

}  // namespace stw::githubapi
