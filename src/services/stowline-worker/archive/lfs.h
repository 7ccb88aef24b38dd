// The Git LFS objects a repository's history references, fetched into the
// repository (a fresh clone or the kept mirror) with git lfs, through the
// repository's transport and token exactly as its git uses them: the token
// is in the configuration the environment carries, never in an argument or
// a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gitexec/gitexec.h"
#include "platform/httpclient/httpclient.h"

namespace stw::archive {

struct LFSObject {
  std::string OID;  // its SHA-256, 64 lower-case hexadecimal digits
  int64_t Size = 0;
  std::string Path;  // its content in the repository's LFS store
};

struct LFSObjects {
  std::vector<LFSObject> Present;  // ordered by OID
  // Referenced by a pointer but absent on the server (its batch API
  // answers 404 for it): a pointer without content.
  int MissingOnServer = 0;
};

// The LFS store of a repository (bare or not): where git lfs keeps object
// oid.
std::string LFSObjectPath(const std::string& repository, const std::string& oid);

// Lists the LFS pointers of every ref's history and fetches their objects;
// a history without a pointer costs one listing and fetches nothing. An
// object git lfs could not fetch is asked about at the batch API (with the
// same header): one the server answers 404 for is counted missing, any
// other is a failure. remote: the repository's address.
Result<LFSObjects> FetchLFS(const Context& ctx, const gitexec::Runner& git,
                            const std::string& repository, const std::string& remote,
                            http::Client& http);

}  // namespace stw::archive
