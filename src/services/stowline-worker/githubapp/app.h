// The registered backup GitHub App, as github-app.json in the configuration
// directory keeps it: its identity and OAuth client, never its private key
// or webhook secret.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/githubapi/githubapi.h"

namespace stw::githubapp {

inline constexpr std::string_view kFileName = "github-app.json";

struct App {
  int64_t ID = 0;
  std::string Slug;
  std::string Name;
  githubapi::Owner Owner;
  std::string ClientID;
  std::string ClientSecret;  // a secret: only in the owner-only file
  std::string HTMLURL;
  // What GitHub granted it when it was registered (permission -> access
  // level); empty for an app saved before they were kept.
  std::map<std::string, std::string> Permissions;

  // Writes github-app.json in dir, owner-only.
  Status Save(const std::string& dir) const;
  // Where the app is installed on accounts, and where its settings are.
  std::string InstallURL(std::string_view server) const;
  std::string SettingsURL(std::string_view server) const;
};

// The app saved in dir. A missing file is the platform's not-exist error,
// unchanged.
Result<App> Load(const std::string& dir);

// An app from JSON (the saved file, or GitHub's answer to a conversion,
// whose other members, the private key among them, are not kept); the error
// says what is wrong in plain words.
Result<App> ParseApp(std::string_view text);

}  // namespace stw::githubapp
