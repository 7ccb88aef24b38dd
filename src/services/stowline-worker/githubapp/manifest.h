// The manifest of the backup GitHub App, kept in manifest.json and compiled
// into the program: read-only access to repository contents and metadata.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::githubapp {

struct HookAttributes {
  std::string URL;
  bool Active = false;
};

struct Manifest {
  std::string Name;
  std::string URL;
  std::string Description;
  bool Public = false;
  githubapp::HookAttributes HookAttributes;
  std::string RedirectURL;
  std::vector<std::string> CallbackURLs;
  bool RequestOAuthOnInstall = false;
  bool SetupOnUpdate = false;
  std::map<std::string, std::string> DefaultPermissions;  // permission -> access level
  std::vector<std::string> DefaultEvents;

  // Compact JSON with the keys in their fixed order, as GitHub receives it.
  std::string JSON() const;
};

// The kept manifest; a key it does not know, or a value of the wrong kind,
// is an error ("githubapp: manifest.json: ...").
Result<Manifest> DefaultManifest();
// The same reading of any manifest text (the kept one, in tests others).
Result<Manifest> ParseManifest(std::string_view text);

}  // namespace stw::githubapp
