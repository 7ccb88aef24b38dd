#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/githubapi/githubapi.h"
#include "platform/githubapi/repository_fields.h"
#include "platform/jsonfields/fields.h"
#include "platform/text/json_errors.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::githubapi {
namespace {

using json = nlohmann::json;

Scalar ScalarOf(const json& j) {
  Scalar value;
  switch (j.type()) {
    case json::value_t::null:
      value.kind = Scalar::Kind::kNull;
      break;
    case json::value_t::boolean:
      value.kind = Scalar::Kind::kBool;
      value.boolean = j.get<bool>();
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      value.kind = Scalar::Kind::kInt;
      value.integer = j.get<int64_t>();
      break;
    case json::value_t::number_float:
      value.kind = Scalar::Kind::kFloat;
      break;
    case json::value_t::string:
      value.kind = Scalar::Kind::kString;
      value.text = j.get<std::string>();
      break;
    default:
      value.kind = Scalar::Kind::kOther;
  }
  return value;
}

Result<Owner> OwnerFrom(const json& j) {
  Owner owner;
  if (!j.is_object()) return owner;
  for (const auto& [key, member] : j.items()) {
    Scalar value = ScalarOf(member);
    if (auto problem = SetOwnerField(owner, key, value)) return Fail(Errorf("{}", *problem));
  }
  return owner;
}

Result<Repository> RepositoryFrom(const json& j) {
  if (!j.is_object()) return Fail(Errorf("a repository is not a JSON object"));
  Repository r;
  for (const auto& [key, member] : j.items()) {
    if (key == "owner") {
      STW_ASSIGN_OR_RETURN(r.Owner, OwnerFrom(member));
      continue;
    }
    Scalar value = ScalarOf(member);
    if (auto problem = SetRepositoryField(r, key, value)) return Fail(Errorf("{}", *problem));
  }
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
      jsonfields::Reader r(item, jsonfields::Mode::kStrict);
      r.Read("id", inst.ID);
      STW_TRY(r.Done());
      if (auto account = item.find("account"); account != item.end()) {
        STW_ASSIGN_OR_RETURN(inst.Account, OwnerFrom(*account));
      }
      r.Read("app_slug", inst.AppSlug);
      r.Read("repository_selection", inst.RepositorySelection);
      STW_TRY(r.Done());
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
    jsonfields::Reader r(j, jsonfields::Mode::kStrict);
    r.Read("login", user.Login);
    r.Read("id", user.ID);
    STW_TRY(r.Done());
    return user;
  });
}

Result<std::vector<Gist>> DecodeGists(std::string_view body) {
  return Guard(body, [&]() -> Result<std::vector<Gist>> {
    const json j = json::parse(body);
    if (!j.is_array()) return Fail(Errorf("a gist listing is not a JSON array"));
    std::vector<Gist> gists;
    gists.reserve(j.size());
    for (const auto& item : j) {
      if (!item.is_object()) return Fail(Errorf("a gist is not a JSON object"));
      Gist& gist = gists.emplace_back();
      jsonfields::Reader r(item, jsonfields::Mode::kStrict, "gist member");
      r.Read("id", gist.ID);
      r.Read("public", gist.Public);
      r.ReadTime("updated_at", gist.UpdatedAt);
      r.Read("git_pull_url", gist.GitPullURL);
      r.Read("html_url", gist.HTMLURL);
      STW_TRY(r.Done());
      if (const auto owner = item.find("owner"); owner != item.end() && owner->is_object()) {
        jsonfields::Reader o(*owner, jsonfields::Mode::kStrict, "gist owner member");
        o.Read("login", gist.OwnerLogin);
        STW_TRY(o.Done());
      }
    }
    return gists;
  });
}

}  // namespace stw::githubapi
