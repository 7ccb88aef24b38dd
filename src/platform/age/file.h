// Encrypting and decrypting files, for archives that are made and restored
// as files.
#pragma once

#include <string>
#include <vector>

#include "platform/age/keys.h"
#include "platform/age/stream.h"
#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"

namespace stw::age {

// Encrypts the file from into a new owner-only file to, and tells the
// SHA-256 and size of what it wrote. to is removed when anything fails.
Result<crypto::FileDigest> EncryptFile(const Context& ctx, const std::vector<Recipient>& recipients,
                                       const std::string& from, const std::string& to);

// Decrypts the file from into a new owner-only file to. to is removed when
// anything fails, so nothing of a damaged or foreign file is left.
Status DecryptFile(const Context& ctx, const std::vector<Identity>& identities,
                   const std::string& from, const std::string& to);

// Inspect over a file.
Result<Summary> InspectFile(const Context& ctx, const std::string& path);

// Whether the file starts as an encrypted file does (its version line);
// whatever else it is, is not told.
Result<bool> LooksEncrypted(const std::string& path);

}  // namespace stw::age
