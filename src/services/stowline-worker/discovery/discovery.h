// Which repositories exist, whether one still exists, and how each is to be
// cloned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gitexec/gitexec.h"
#include "platform/githubapi/githubapi.h"
#include "platform/httpclient/httpclient.h"
#include "platform/logging/logging.h"

namespace stw::discovery {

// Returns a GitHub token; an absent function means anonymous access.
using TokenFunc = std::function<Result<std::string>(const Context&)>;

// One listing to read.
struct Source {
  std::string Name;  // for logs and errors
  std::string Path;  // the REST path of the listing
  githubapi::Query Query;
  TokenFunc Token;
  bool Private = false;  // every repository of it counts as private
  // The repositories the token owner starred: one listed by no other source
  // is a Repo with Starred set.
  bool Starred = false;
  // A gist listing ("/gists", "/gists/starred"): each gist becomes a
  // repository of its own (GistRepository).
  bool Gists = false;
};

// A listed repository and the token to clone it with (set only for
// repositories that are private after merging).
struct Repo : githubapi::Repository {
  TokenFunc Token;
  // The token of a listing that lists it, for the REST API (its metadata):
  // Token when set.
  TokenFunc APIToken;
  // Listed only because the token owner starred it.
  bool Starred = false;
};

struct Lister {
  std::string BaseURL;
  std::shared_ptr<http::Client> HTTPClient;  // null: the REST client's default
  std::shared_ptr<githubapi::Pacer> Pace;    // spreads out each token's requests; null: none
  std::vector<Source> Sources;
  TokenFunc Installations;  // when set, every installation the login reaches is listed too
  std::optional<logging::Logger> Log;  // absent: the process-wide logger

  // Every repository of every source, merged and sorted by lower-cased name.
  Result<std::vector<Repo>> List(const Context& ctx) const;

  // Whether fullName ("owner/name") still exists. Not found with no error
  // only when every available token was answered "not found".
  struct Found {
    githubapi::Repository repository;
    bool found = false;
  };
  Result<Found> Lookup(const Context& ctx, std::string_view full_name) const;

  // Whether the token owner of the starred source still stars fullName
  // ("owner/name"); false also when GitHub no longer has it.
  Result<bool> Starred(const Context& ctx, std::string_view full_name) const;
  // Whether gist id still exists, asked with the token of the gist
  // listings; with starred, whether their token's owner still stars it.
  Result<bool> GistPresent(const Context& ctx, std::string_view id, bool starred) const;

 private:
  Result<std::vector<Source>> InstallationSources(const Context& ctx) const;
  // A REST client that asks with token.
  Result<std::shared_ptr<githubapi::Client>> ClientWith(const TokenFunc& token) const;
  logging::Logger Logger() const;
};

// How to clone one repository.
struct CloneSpec {
  std::string URL;
  std::vector<gitexec::ConfigParameter> Config;
  std::vector<std::string> Secrets;
};

struct Transport {
  std::string Mode = "auto";  // "auto", "https" or "ssh"
  std::string SSHHost;

  // Where and how to clone repo: its address for the mode, and for a
  // private repository over https the header that carries its token.
  Result<CloneSpec> CloneAddress(const Context& ctx, const Repo& repo) const;
};

// A gist as a repository of its own: "<login>.gists/<id>" (see
// settings/gist.h), cloned from its git address, private when it is secret,
// its update time as its push time. It has no size and no wiki.
githubapi::Repository GistRepository(const githubapi::Gist& gist);

// A repository's wiki as a repository of its own: "owner/name.wiki", cloned
// from the repository's addresses with ".git" replaced by ".wiki.git", with
// the same visibility and token. It has no push time and no size.
Repo WikiOf(const Repo& repo);

// Replaces the host of an ssh address (scp-like or URL form); an empty host
// leaves it unchanged.
Result<std::string> RewriteSSHHost(std::string_view ssh_url, std::string_view host);

struct GitHubRemote {
  std::string owner;
  std::string name;
};
// The owner and name of an address shaped like a GitHub repository's.
std::optional<GitHubRemote> ParseGitHubRemote(std::string_view remote);

enum class Visibility { kUnknown, kPublic, kPrivate };
std::string_view String(Visibility visibility);

// Whether the destination repository at remote is private, asked with each
// token in turn and then anonymously.
Result<Visibility> DestinationVisibility(const Context& ctx, std::string_view api_url,
                                         const std::shared_ptr<http::Client>& http_client,
                                         std::string_view remote,
                                         const std::vector<std::string>& tokens);

}  // namespace stw::discovery
