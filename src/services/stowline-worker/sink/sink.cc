/*
 * Holds what sinks share: the rule for keys, directory listings, streams and the checks on size
 * and SHA-256. ListFiles and ListFilesUnder differ only in the filter they give ListMatching. In
 * CopyVerified, bytes pass through ContextReader and VerifyingReader before they reach the writer.
 * Digest reads a stored archive back and leaves the comparison to its caller.
 */
#include "services/stowline-worker/sink/sink.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/settings/archive_names.h"
#include "services/stowline-worker/sink/atomic_write.h"

namespace stw::sink {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Names the dynamic type, so an S3 gives "*stw::sink::S3". __cxa_demangle allocates its result
// with malloc, hence the free; if it fails, the mangled name serves.
std::string TypeName(const Sink& sink) {
  int status = 0;
  const char* mangled = typeid(sink).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return "*" + name;
}

Result<std::vector<std::string>> ListMatching(const std::string& dir,
                                              const std::function<bool(std::string_view)>& wanted) {
  std::vector<std::string> keys;
  std::error_code ec;
  // An error ends the loop and is reported after it, so a directory that fails halfway gives an
  // error and not a short list.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!wanted(name) || name.starts_with(kTempPrefix) || !ValidKey(name)) continue;
    // Kept apart from ec, so an entry whose type cannot be read is left out without failing the
    // listing.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) keys.push_back(std::move(name));
  }
  if (ec) return Fail(OSErrorf("list", dir, ec.value()));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

Result<std::vector<std::string>> ListFiles(const std::string& dir, std::string_view suffix) {
  return ListMatching(dir, [suffix](std::string_view name) { return name.ends_with(suffix); });
}

Result<std::vector<std::string>> ListFilesUnder(const std::string& dir, std::string_view prefix,
                                                const std::function<bool(std::string_view)>& skip) {
  return ListMatching(dir, [prefix, &skip](std::string_view name) {
    // skip may be null, and calling an empty std::function throws.
    return name.starts_with(prefix) && !(skip && skip(name));
  });
}

Status ValidKey(std::string_view key) {
  // "." and ".." consist of allowed characters, so the check below would let them through; as file
  // names they mean directories.
  if (key.empty() || key == "." || key == ".." || key.size() >= 256) {
    return Fail(Errorf("sink: invalid key {}", text::Quote(key)));
  }
  if (const auto bad = text::FirstDisallowed(key, settings::IsArchiveNameChar)) {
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
  STW_ASSIGN_OR_RETURN(files::UniqueFd fd, files::Open(path, O_RDONLY));
  return std::unique_ptr<FileReadStream>(new FileReadStream(std::move(fd), path));
}

Result<size_t> StringReadStream::Read(char* buf, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap. At the end take is 0, which tells
  // the reader so.
  const size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<size_t> FileReadStream::Read(char* buf, size_t n) {
  return files::ReadSome(fd_.get(), buf, n, path_);
}

Result<Object> Digest(const Context& ctx, Sink& sink, std::string_view key, const Writer* copy) {
  Reader* reader = CapabilityOf<Reader>(sink);
  if (reader == nullptr) return Fail(Errorf("sink: {} cannot read archives back", TypeName(sink)));
  STW_ASSIGN_OR_RETURN(auto stream, reader->Open(ctx, key));
  ContextReader bounded(ctx, *stream);
  crypto::Sha256 hash;
  Object object{std::string(key), 0, ""};
  // Left uninitialised: a small archive touches only the pages it fills.
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    auto n = bounded.Read(buf.get(), kCopyBuffer);
    if (!n) return Fail(Errorf("sink: read {}: {}", key, n.error()));
    if (*n == 0) break;
    const std::string_view piece(buf.get(), *n);
    hash.Update(piece);
    object.Size += static_cast<int64_t>(*n);
    // Pieces are passed on before the digest is known, so a caller that gives copy must compare
    // the returned Object before it relies on them.
    if (copy != nullptr) {
      if (auto written = (*copy)(piece); !written) {
        return Fail(Errorf("sink: read {}: {}", key, written.error()));
      }
    }
  }
  object.SHA256 = hash.HexDigest();
  return object;
}

// ctx and inner are kept by reference and must outlive this reader; the digest is copied.
VerifyingReader::VerifyingReader(const Context& ctx, ReadStream& inner, int64_t size,
                                 std::string_view sha256)
    : bounded_(ctx, inner), size_(size), sha256_(sha256) {}

Result<size_t> VerifyingReader::Read(char* buf, size_t n) {
  // With size 0 the first call lands here, and Finish still checks that the content is empty and
  // its digest right.
  if (total_ == size_) {
    STW_TRY(Finish());
    return size_t{0};
  }
  // Never asks past the announced size. With size 10 and full reads of n 8, it wants 8 bytes, then
  // 2; the second read brings total_ to 10 and runs Finish before those 2 are handed out.
  const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - total_));
  STW_ASSIGN_OR_RETURN(const size_t got, bounded_.Read(buf, want));
  if (got == 0) return Fail(Errorf("read {} bytes, expected {}", total_, size_));
  hash_.Update(std::string_view(buf, got));
  total_ += static_cast<int64_t>(got);
  // The last bytes are held back until the whole content is known good.
  if (total_ == size_) STW_TRY(Finish());
  return got;
}

Status VerifyingReader::Finish() {
  if (finished_) return Ok();
  finished_ = true;
  char extra = 0;
  // Asks for one byte more, because only a read can tell whether the source really ends here.
  STW_ASSIGN_OR_RETURN(const size_t more, bounded_.Read(&extra, 1));
  if (more > 0) return Fail(Errorf("read more than the {} bytes expected", size_));
  const std::string actual = hash_.HexDigest();
  if (actual != sha256_) {
    return Fail(Errorf("checksum mismatch: content has sha256 {}, expected {}", actual, sha256_));
  }
  return Ok();
}

// The writer gets the earlier pieces before the content is proven. On a mismatch it lacks at least
// the last piece, so after a failure the caller must not keep what was written.
Status CopyVerified(const Context& ctx, const Writer& writer, ReadStream& reader, int64_t size,
                    std::string_view sha256) {
  VerifyingReader verified(ctx, reader, size, sha256);
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    STW_ASSIGN_OR_RETURN(const size_t n, verified.Read(buf.get(), kCopyBuffer));
    if (n == 0) return Ok();
    STW_TRY(writer(std::string_view(buf.get(), n)));
  }
}

}  // namespace stw::sink
