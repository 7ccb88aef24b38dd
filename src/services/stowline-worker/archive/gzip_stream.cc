/*
 * Inflates a gzip file from a descriptor through a 64 KiB input buffer. Start looks at the first
 * bytes without consuming them, and Read then calls Fill for input whenever the buffer is empty
 * and inflates into the caller's memory. Only Start reports an empty file as an error; Read alone
 * would take it for a clean end.
 */
#include "services/stowline-worker/archive/gzip_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors/os_error.h"

namespace stw::archive {
namespace {

constexpr int kGzipOnly = 15 + 16;

// Sorts zlib's message by its words: "incorrect data check" has "check" without "header" and
// becomes "invalid checksum", while "incorrect header check" has both and becomes "invalid
// header".
Error FromZlib(const char* msg) {
  const std::string text = msg != nullptr ? msg : "";
  if (text.find("check") != std::string::npos && text.find("header") == std::string::npos) {
    return Errorf("invalid checksum");
  }
  if (text.find("header") != std::string::npos ||
      text.find("compression method") != std::string::npos) {
    return Errorf("invalid header");
  }
  return Errorf("corrupt input");
}

}  // namespace

GzipStream::GzipStream(int fd) : fd_(fd), in_(1 << 16) {
  if (inflateInit2(&zs_, kGzipOnly) != Z_OK) throw std::bad_alloc();
}

GzipStream::~GzipStream() { inflateEnd(&zs_); }

Status GzipStream::Fill() {
  if (zs_.avail_in > 0 || input_ended_) return Ok();
  for (;;) {
    const ssize_t n = read(fd_, in_.data(), in_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSErrorf("read", "", errno));
    if (n == 0) input_ended_ = true;
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(n);
    return Ok();
  }
}

Status GzipStream::Start() {
  STW_TRY(Fill());
  if (zs_.avail_in == 0) return Fail(Errorf("EOF"));
  if (zs_.next_in[0] != 0x1f || (zs_.avail_in > 1 && zs_.next_in[1] != 0x8b)) {
    return Fail(Errorf("invalid header"));
  }
  in_member_ = true;
  return Ok();
}

Result<size_t> GzipStream::Read(char* buf, size_t n) {
  while (!ended_) {
    STW_TRY(Fill());
    if (!in_member_) {
      // Between members: the end of the file, or the start of another member.
      if (zs_.avail_in == 0) {
        ended_ = true;
        break;
      }
      if (zs_.next_in[0] != 0x1f || (zs_.avail_in > 1 && zs_.next_in[1] != 0x8b)) {
        return Fail(Errorf("invalid header"));
      }
      in_member_ = true;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(n);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const size_t produced = n - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      // Leaves next_in and avail_in alone, so bytes already buffered after the trailer are read as
      // the next member's start.
      inflateReset(&zs_);
      in_member_ = false;
    } else if (rc == Z_DATA_ERROR) {
      return Fail(FromZlib(zs_.msg));
    } else if (rc == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0)) {
      // No progress is harmless while more input may come; once the file has ended inside a
      // member, it is truncated.
      if (zs_.avail_in == 0 && input_ended_) return Fail(Errorf("unexpected EOF"));
    }
    if (produced > 0) return produced;
  }
  return size_t{0};
}

}  // namespace stw::archive
