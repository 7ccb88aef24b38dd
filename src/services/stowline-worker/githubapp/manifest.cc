#include "services/stowline-worker/githubapp/manifest.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/text/json_errors.h"
#include "platform/text/quote.h"

namespace stw::githubapp {

extern const char kManifestJSON[];

namespace {

using json = nlohmann::ordered_json;

struct Strict : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refuses keys that the manifest does not have.
void OnlyKeys(const json& object, const std::set<std::string>& known, const std::string& where) {
  if (!object.is_object()) throw Strict(where + " is not a JSON object");
  for (const auto& [key, value] : object.items()) {
    if (!known.contains(key)) throw Strict(fmt::format("unknown key {}", text::Quote(where + key)));
  }
}

template <typename T>
void Take(const json& object, const char* key, T& target) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  try {
    target = it->get<T>();
  } catch (const json::type_error& e) {
    throw Strict(fmt::format("key {}: {}", text::Quote(key), text::WithoutJSONTag(e.what())));
  }
}

}  // namespace

std::string Manifest::JSON() const {
  const json manifest = {
      {"name", Name},
      {"url", URL},
      {"description", Description},
      {"public", Public},
      {"hook_attributes", {{"url", HookAttributes.URL}, {"active", HookAttributes.Active}}},
      {"redirect_url", RedirectURL},
      {"callback_urls", CallbackURLs},
      {"request_oauth_on_install", RequestOAuthOnInstall},
      {"setup_on_update", SetupOnUpdate},
      {"default_permissions", DefaultPermissions},
      {"default_events", DefaultEvents}};
  // Bytes that are not UTF-8 (from --name) become U+FFFD rather than fail.
  return manifest.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Manifest> ParseManifest(std::string_view text) {
  try {
    const json parsed = json::parse(text);
    OnlyKeys(
        parsed,
        {"name", "url", "description", "public", "hook_attributes", "redirect_url", "callback_urls",
         "request_oauth_on_install", "setup_on_update", "default_permissions", "default_events"},
        "");
    Manifest m;
    Take(parsed, "name", m.Name);
    Take(parsed, "url", m.URL);
    Take(parsed, "description", m.Description);
    Take(parsed, "public", m.Public);
    if (const auto hook = parsed.find("hook_attributes"); hook != parsed.end()) {
      OnlyKeys(*hook, {"url", "active"}, "hook_attributes.");
      Take(*hook, "url", m.HookAttributes.URL);
      Take(*hook, "active", m.HookAttributes.Active);
    }
    Take(parsed, "redirect_url", m.RedirectURL);
    Take(parsed, "callback_urls", m.CallbackURLs);
    Take(parsed, "request_oauth_on_install", m.RequestOAuthOnInstall);
    Take(parsed, "setup_on_update", m.SetupOnUpdate);
    Take(parsed, "default_permissions", m.DefaultPermissions);
    Take(parsed, "default_events", m.DefaultEvents);
    return m;
  } catch (const json::parse_error& e) {
    return Fail(Errorf("{}", text::JSONSyntaxError(text, e.byte)));
  } catch (const Strict& e) {
    return Fail(Errorf("{}", e.what()));
  }
}

Result<Manifest> DefaultManifest() {
  auto manifest = ParseManifest(kManifestJSON);
  if (!manifest) return Fail(Errorf("githubapp: manifest.json: {}", manifest.error()));
  return manifest;
}

}  // namespace stw::githubapp
