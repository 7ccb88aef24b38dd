#include "services/stowline-worker/engine/encryption.h"

#include <unistd.h>

#include <algorithm>

#include "platform/age/file.h"
#include "platform/age/stream.h"
#include "services/stowline-worker/archive/key.h"

namespace stw::engine {

std::string RecipientsText(const std::vector<age::Recipient>& recipients) {
  std::vector<std::string> texts;
  texts.reserve(recipients.size());
  for (const auto& recipient : recipients) texts.push_back(recipient.Text());
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& text : texts) out.append(out.empty() ? "" : ",").append(text);
  return out;
}

Status EncryptArchive(const Context& ctx, const std::vector<age::Recipient>& to,
                      archive::Archive& archive) {
  if (archive.Path.empty()) return Ok();
  STW_ASSIGN_OR_RETURN(const crypto::FileDigest digest, SealFile(ctx, to, archive.Path));
  archive.Path += archive::kEncryptedSuffix;
  archive.SHA256 = digest.sha256;
  archive.Size = digest.size;
  return Ok();
}

Result<crypto::FileDigest> SealFile(const Context& ctx, const std::vector<age::Recipient>& to,
                                    const std::string& path) {
  STW_ASSIGN_OR_RETURN(
      const crypto::FileDigest digest,
      age::EncryptFile(ctx, to, path, path + std::string(archive::kEncryptedSuffix)));
  // The plaintext leaves the disk as soon as its encryption is whole; the
  // work directory goes with it in any case.
  unlink(path.c_str());
  return digest;
}

Status EncryptBytes(const std::vector<age::Recipient>& to, std::string& bytes) {
  std::string sealed;
  sealed.reserve(bytes.size() + bytes.size() / age::kChunkSize * age::kTagSize + 1024);
  STW_ASSIGN_OR_RETURN(const auto encryptor, age::Encryptor::Start(to, [&](std::string_view d) {
                         sealed.append(d);
                         return Ok();
                       }));
  STW_TRY(encryptor->Write(bytes));
  STW_TRY(encryptor->Finish());
  bytes = std::move(sealed);
  return Ok();
}

}  // namespace stw::engine
