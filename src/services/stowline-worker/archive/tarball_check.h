// Reading a tar.gz archive to its end (private to archive).
#pragma once

#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::archive {

// Reads every entry and the rest of the gzip stream; errors of the entries
// read "tar: ...", errors of the compression "gzip: ...".
Status CheckTarball(const Context& ctx, const std::string& path);

}  // namespace stw::archive
