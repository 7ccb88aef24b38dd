// The refs GitHub keeps for pull requests: refs/pull/<number>/head names the
// head commit of pull request <number>, also after the fork it came from is
// deleted. refs/pull/<number>/merge is a trial merge GitHub recomputes, and
// is never kept.
#pragma once

#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gitexec/gitexec.h"
#include "services/stowline-worker/archive/maker.h"

namespace stw::archive {

// What names the pull-request heads to git's fetch, ls-remote and bundle.
inline constexpr std::string_view kPullHeads = "refs/pull/*/head";
inline constexpr std::string_view kPullHeadsRefspec = "+refs/pull/*/head:refs/pull/*/head";
// The clone option that fetches them too.
inline constexpr std::string_view kPullHeadsFetchConfig =
    "remote.origin.fetch=+refs/pull/*/head:refs/pull/*/head";

// Whether ref is "refs/pull/<number>/head".
bool IsPullHead(std::string_view ref);

// The SHA-256 of the pull-request heads among refs ("object ref" lines in
// ref order): equal for equal heads, whether listed from a remote or from a
// clone. Refs without any give the digest of nothing.
std::string PullRefsFingerprint(const Refs& refs);

// Deletes the refs under refs/pull/ of the repository at repo that are not
// pull-request heads: the fetch refspec's "*" also takes names such as
// refs/pull/abc/head or refs/pull/1/x/head, which a bundle must not carry.
Status DropStrayPullRefs(const Context& ctx, const gitexec::Runner& git, const std::string& repo);

// The pull-request heads of a git ls-remote listing.
Refs PullHeadsOf(std::string_view listing);

}  // namespace stw::archive
