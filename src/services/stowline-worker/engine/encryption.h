// Archives encrypted to the configured recipients before they are stored:
// made and checked as always, then sealed on the worker that made them, so
// that no sink ever receives plaintext.
#pragma once

#include <string>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/archive/maker.h"

namespace stw::engine {

// How the state records recipients: their "age1…" texts, sorted, comma
// separated; "" for none.
std::string RecipientsText(const std::vector<age::Recipient>& recipients);

// Replaces the archive's file with its encryption (the plaintext is removed
// at once), and its SHA-256 and size with those of the encrypted bytes. An
// archive without a file (only refs changed) stays as it is.
Status EncryptArchive(const Context& ctx, const std::vector<age::Recipient>& to,
                      archive::Archive& archive);

// Encrypts the file at path into path with archive::kEncryptedSuffix after
// it and removes the plaintext; the digest is the encrypted bytes'.
Result<crypto::FileDigest> SealFile(const Context& ctx, const std::vector<age::Recipient>& to,
                                    const std::string& path);

// Replaces bytes held in memory with their encryption.
Status EncryptBytes(const std::vector<age::Recipient>& to, std::string& bytes);

}  // namespace stw::engine
