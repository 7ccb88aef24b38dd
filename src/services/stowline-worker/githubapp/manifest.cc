/*
 * Turns manifest text into a Manifest and a Manifest back into compact JSON. ParseManifest does
 * the reading for both entry points: DefaultManifest hands it the built-in text and puts the name
 * of that text in front of an error. Reading is strict, so an unknown key is an error rather than
 * dropped, and a key added to the struct has to be added to the list of known keys, the reads and
 * JSON() alike.
 */
#include "services/stowline-worker/githubapp/manifest.h"

#include <nlohmann/json.hpp>

#include "platform/jsonfields/fields.h"

namespace stw::githubapp {

extern const char kManifestJSON[];

namespace {

using json = nlohmann::ordered_json;

}  // namespace

std::string Manifest::JSON() const {
  // ordered_json keeps the keys as they are listed here, while nlohmann's plain json would sort
  // them by name.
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
  STW_ASSIGN_OR_RETURN(const nlohmann::json parsed, jsonfields::Parse(text));
  if (!parsed.is_object()) return Fail(Errorf(" is not a JSON object"));
  jsonfields::Reader r(parsed, jsonfields::Mode::kStrict, "key");
  r.OnlyKeys({"name", "url", "description", "public", "hook_attributes", "redirect_url",
              "callback_urls", "request_oauth_on_install", "setup_on_update", "default_permissions",
              "default_events"});
  Manifest m;
  r.Read("name", m.Name);
  r.Read("url", m.URL);
  r.Read("description", m.Description);
  r.Read("public", m.Public);
  if (const auto hook = parsed.find("hook_attributes"); hook != parsed.end()) {
    // The reads report through Done(), so an error in the keys so far is returned before the
    // nested object is looked at. Without hook_attributes the defaults stay: an empty URL and
    // Active false.
    STW_TRY(r.Done());
    if (!hook->is_object()) return Fail(Errorf("hook_attributes. is not a JSON object"));
    jsonfields::Reader h(*hook, jsonfields::Mode::kStrict, "key");
    h.OnlyKeys({"url", "active"}, "hook_attributes.");
    h.Read("url", m.HookAttributes.URL);
    h.Read("active", m.HookAttributes.Active);
    STW_TRY(h.Done());
  }
  r.Read("redirect_url", m.RedirectURL);
  r.Read("callback_urls", m.CallbackURLs);
  r.Read("request_oauth_on_install", m.RequestOAuthOnInstall);
  r.Read("setup_on_update", m.SetupOnUpdate);
  r.Read("default_permissions", m.DefaultPermissions);
  r.Read("default_events", m.DefaultEvents);
  STW_TRY(r.Done());
  return m;
}

Result<Manifest> DefaultManifest() {
  // The text is taken as a C string, so it has to end in a NUL byte.
  auto manifest = ParseManifest(kManifestJSON);
  if (!manifest) return Fail(Errorf("githubapp: manifest.json: {}", manifest.error()));
  return manifest;
}

}  // namespace stw::githubapp
