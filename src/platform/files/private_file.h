// Owner-only files replaced atomically: logins and registrations.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::files {

// Writes data to path so that a reader sees the old file or the new one,
// never a mix, and nobody but the owner can read either: the parent
// directory is made (and kept) 0700, then the file is replaced as
// files::ReplaceFile does (owner-only, flushed, renamed into place).
Status WritePrivateFile(const std::string& path, std::string_view data);

// Makes dir and its missing parents with mode 0700.
Status MakePrivateDirs(const std::string& dir);

}  // namespace stw::files
