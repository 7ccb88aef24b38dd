#include "services/stowline-worker/sink/sink.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <typeinfo>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::sink {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

std::string TypeName(const Sink& sink) {
  int status = 0;
  const char* mangled = typeid(sink).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return "*" + name;
}

}  // namespace

Status ValidKey(std::string_view key) {
  if (key.empty() || key == "." || key == ".." || key.size() >= 256) {
    return Fail(Errorf("sink: invalid key {}", text::Quote(key)));
  }
  if (const auto bad = text::FirstNonNameChar(key)) {
    return Fail(
        Errorf("sink: invalid key {}: character {}", text::Quote(key), text::QuoteRune(*bad)));
  }
  return Ok();
}

Result<size_t> ContextReader::Read(char* buf, size_t n) {
  if (Error err = ctx_.Err()) return Fail(err);
  return inner_.Read(buf, n);
}

Result<std::unique_ptr<FileReadStream>> FileReadStream::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSErrorf("open", path, errno));
  return std::unique_ptr<FileReadStream>(new FileReadStream(fd, path));
}

FileReadStream::~FileReadStream() { close(fd_); }

Result<size_t> FileReadStream::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(OSErrorf("read", path_, errno));
  }
}

Result<Object> Digest(const Context& ctx, Sink& sink, std::string_view key, const Writer* copy) {
  Reader* reader = CapabilityOf<Reader>(sink);
  if (reader == nullptr) return Fail(Errorf("sink: {} cannot read archives back", TypeName(sink)));
  STW_ASSIGN_OR_RETURN(auto stream, reader->Open(ctx, key));
  ContextReader bounded(ctx, *stream);
  crypto::Sha256 hash;
  Object object{std::string(key), 0, ""};
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = bounded.Read(buf.data(), buf.size());
    if (!n) return Fail(Errorf("sink: read {}: {}", key, n.error()));
    if (*n == 0) break;
    const std::string_view piece(buf.data(), *n);
    hash.Update(piece);
    object.Size += static_cast<int64_t>(*n);
    if (copy != nullptr) {
      if (auto written = (*copy)(piece); !written) {
        return Fail(Errorf("sink: read {}: {}", key, written.error()));
      }
    }
  }
  object.SHA256 = hash.HexDigest();
  return object;
}

Status CopyVerified(const Context& ctx, const Writer& writer, ReadStream& reader, int64_t size,
                    std::string_view sha256) {
  ContextReader bounded(ctx, reader);
  crypto::Sha256 hash;
  int64_t total = 0;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    STW_ASSIGN_OR_RETURN(const size_t n, bounded.Read(buf.data(), buf.size()));
    if (n == 0) break;
    const std::string_view piece(buf.data(), n);
    hash.Update(piece);
    total += static_cast<int64_t>(n);
    STW_TRY(writer(piece));
  }
  if (total != size) return Fail(Errorf("read {} bytes, expected {}", total, size));
  const std::string actual = hash.HexDigest();
  if (actual != sha256) {
    return Fail(Errorf("checksum mismatch: content has sha256 {}, expected {}", actual, sha256));
  }
  return Ok();
}

}  // namespace stw::sink
