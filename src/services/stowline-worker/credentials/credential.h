// A stored login, what listings show of it, and where a save put it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::credentials {

using TimePoint = std::chrono::system_clock::time_point;

// What a stored login is (its kind).
inline constexpr std::string_view kKindGitHubApp = "github-app";      // the device flow's login
inline constexpr std::string_view kKindGitHubOAuth = "github-oauth";  // an OAuth app's login
inline constexpr std::string_view kKindGhCLI = "gh-cli";  // imported from the GitHub CLI
inline constexpr std::string_view kKindOpenRouter = "openrouter";
inline constexpr std::string_view kKindAgent = "agent";  // a control-plane agent token

// Where a secret lives: the OS keychain (the file keeps its entry without
// tokens) or the file.
enum class Backend { kKeychain, kFile };
// "keychain" or "file", as the file and listings write it.
std::string_view BackendName(Backend backend);

// Where a caller asks to store a secret: a backend, or auto: the keychain,
// else the file.
enum class Mode { kAuto, kKeychain, kFile };
std::string_view ModeName(Mode mode);

struct Credential {
  std::string Kind;
  std::string AccessToken;
  std::string RefreshToken;
  std::optional<TimePoint> ExpiresAt;  // of the access token
  std::optional<TimePoint> RefreshExpiresAt;
  std::string Login;     // the account the login belongs to
  std::string ClientID;  // the OAuth client that issued the tokens
  std::optional<TimePoint> CreatedAt;
  std::string Note;  // shown by auth status

  bool operator==(const Credential&) const = default;
};

// A stored login without its secrets, with its key and backend.
struct Info : Credential {
  std::string Key;
  Backend Store = Backend::kFile;
};

// Where a save or update put a login, and why not in the keychain when it
// fell back to the file.
struct Saved {
  Backend Store = Backend::kFile;
  Error Fallback;
};

// The key of a GitHub login profile ("source", "destination").
std::string GitHubKey(std::string_view profile);
// The key of the OpenRouter login.
inline constexpr std::string_view kOpenRouterKey = "openrouter:default";
// What the key of every link's agent token begins with.
inline constexpr std::string_view kAgentPrefix = "agent:";
// The key of a link's agent token: the control-plane address normalised,
// so that every spelling of one address finds the same login.
std::string AgentKey(std::string_view address);

// "auto", "keychain" or "file", exactly as written.
Result<Mode> ParseMode(std::string_view text);

}  // namespace stw::credentials
