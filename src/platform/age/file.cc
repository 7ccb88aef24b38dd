#include "platform/age/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "platform/age/output.h"
#include "platform/files/fd.h"

namespace stw::age {
namespace {

constexpr size_t kBuffer = 1 << 20;

Reader ReaderOf(const files::UniqueFd& fd, const std::string& name) {
  return [&fd, &name](char* buf, size_t n) { return files::ReadSome(fd.get(), buf, n, name); };
}

Result<files::UniqueFd> OpenInput(const std::string& path) {
  STW_ASSIGN_OR_RETURN(files::UniqueFd fd, files::Open(path, O_RDONLY | O_CLOEXEC));
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace

Result<crypto::FileDigest> EncryptFile(const Context& ctx, const std::vector<Recipient>& recipients,
                                       const std::string& from, const std::string& to) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd in, OpenInput(from));
  STW_ASSIGN_OR_RETURN(const std::unique_ptr<Output> out, Output::Create(to, true));
  STW_ASSIGN_OR_RETURN(
      const std::unique_ptr<Encryptor> encryptor,
      Encryptor::Start(recipients, [&](std::string_view d) { return out->Write(d); }));
  const auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    STW_ASSIGN_OR_RETURN(const size_t n, files::ReadSome(in.get(), buf.get(), kBuffer, from));
    if (n == 0) break;
    STW_TRY(encryptor->Write(std::string_view(buf.get(), n)));
  }
  STW_TRY(encryptor->Finish());
  return out->Keep();
}

Status DecryptFile(const Context& ctx, const std::vector<Identity>& identities,
                   const std::string& from, const std::string& to) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd in, OpenInput(from));
  STW_ASSIGN_OR_RETURN(const std::unique_ptr<Output> out, Output::Create(to, false));
  STW_TRY(Decrypt(ctx, identities, ReaderOf(in, from),
                  [&](std::string_view d) { return out->Write(d); }));
  STW_TRY(out->Keep());
  return Ok();
}

Result<bool> LooksEncrypted(const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd in, files::Open(path, O_RDONLY | O_CLOEXEC));
  constexpr std::string_view kStart = "age-encryption.org/";
  std::string start(kStart.size(), '\0');
  size_t have = 0;
  while (have < start.size()) {
    STW_ASSIGN_OR_RETURN(const size_t n,
                         files::ReadSome(in.get(), start.data() + have, start.size() - have, path));
    if (n == 0) break;
    have += n;
  }
  return have == start.size() && start == kStart;
}

Result<Summary> InspectFile(const Context& ctx, const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd in, OpenInput(path));
  return Inspect(ctx, ReaderOf(in, path));
}

}  // namespace stw::age
