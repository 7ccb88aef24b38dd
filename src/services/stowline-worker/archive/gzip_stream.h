// A strict reader of gzip files (private to archive): several members read
// as one stream, every trailer checked, anything after the last member that
// is not another member an error.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::archive {

class GzipStream {
 public:
  explicit GzipStream(int fd);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Checks that the file starts like a gzip member ("EOF" for an empty file,
  // "invalid header" otherwise).
  Status Start();
  // Up to n decompressed bytes; 0 only at the clean end of the stream. Errors
  // read "unexpected EOF", "invalid header", "invalid checksum" or "corrupt
  // input".
  Result<size_t> Read(char* buf, size_t n);

 private:
  Status Fill();

  int fd_;
  z_stream zs_{};
  std::vector<unsigned char> in_;
  bool input_ended_ = false;
  bool in_member_ = false;
  bool ended_ = false;
};

}  // namespace stw::archive
