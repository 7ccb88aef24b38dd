#include "platform/age/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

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

// A new owner-only file that is removed unless Keep is called; writes go
// through a buffer.
class Output {
 public:
  static Result<std::unique_ptr<Output>> Create(const std::string& path) {
    STW_ASSIGN_OR_RETURN(files::UniqueFd fd,
                         files::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return std::unique_ptr<Output>(new Output(path, std::move(fd)));
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (!kept_) {
      fd_.Reset();
      unlink(path_.c_str());
    }
  }

  Status Write(std::string_view data) {
    if (digest_) digest_->Update(data);
    size_ += static_cast<int64_t>(data.size());
    if (buffer_.size() + data.size() > kBuffer) STW_TRY(Flush());
    if (data.size() >= kBuffer) return files::WriteAll(fd_.get(), data, path_);
    buffer_.append(data);
    return Ok();
  }
  void Digest() { digest_ = std::make_unique<crypto::Sha256>(); }
  // Flushes, closes and keeps the file.
  Result<crypto::FileDigest> Keep() {
    STW_TRY(Flush());
    STW_TRY(fd_.Close(path_));
    kept_ = true;
    return crypto::FileDigest{digest_ ? digest_->HexDigest() : std::string(), size_};
  }

 private:
  Output(std::string path, files::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {
    buffer_.reserve(kBuffer);
  }
  Status Flush() {
    STW_TRY(files::WriteAll(fd_.get(), buffer_, path_));
    buffer_.clear();
    return Ok();
  }
  std::string path_;
  files::UniqueFd fd_;
  std::string buffer_;
  std::unique_ptr<crypto::Sha256> digest_;
  int64_t size_ = 0;
  bool kept_ = false;
};

}  // namespace

Result<crypto::FileDigest> EncryptFile(const Context& ctx, const std::vector<Recipient>& recipients,
                                       const std::string& from, const std::string& to) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd in, OpenInput(from));
  STW_ASSIGN_OR_RETURN(const std::unique_ptr<Output> out, Output::Create(to));
  out->Digest();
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
  STW_ASSIGN_OR_RETURN(const std::unique_ptr<Output> out, Output::Create(to));
  STW_TRY(Decrypt(ctx, identities, ReaderOf(in, from),
                  [&](std::string_view d) { return out->Write(d); }));
  STW_TRY(out->Keep());
  return Ok();
}

Result<Summary> InspectFile(const Context& ctx, const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd in, OpenInput(path));
  return Inspect(ctx, ReaderOf(in, path));
}

}  // namespace stw::age
