#include "services/stowline-worker/metadata/tarfile.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/text/quote.h"

namespace stw::metadata {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;
constexpr size_t kChecksumAt = 148, kChecksumField = 8, kSizeAt = 124, kTypeAt = 156;
using Header = std::array<char, kBlock>;

void PutOctal(char* field, size_t width, uint64_t value) {
  // width - 1 digits and a NUL, as ustar writes its numbers.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

uint64_t HeaderSum(const Header& header) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksumAt && i < kChecksumAt + kChecksumField;
    sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum;
}

Result<Header> MakeHeader(std::string_view name, size_t size) {
  if (name.empty() || name.size() >= kNameField)
    return Fail(Errorf("metadata archive: name {} is empty or too long", text::Quote(name)));
  Header header{};
  std::memcpy(header.data(), name.data(), name.size());
  PutOctal(header.data() + 100, 8, 0644);
  PutOctal(header.data() + 108, 8, 0);
  PutOctal(header.data() + 116, 8, 0);
  PutOctal(header.data() + kSizeAt, 12, size);
  PutOctal(header.data() + 136, 12, 0);
  header[kTypeAt] = '0';
  std::memcpy(header.data() + 257, "ustar", 6);
  std::memcpy(header.data() + 263, "00", 2);
  PutOctal(header.data() + kChecksumAt, 7, HeaderSum(header));
  header[kChecksumAt + 7] = ' ';
  return header;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 16 + 15: a gzip wrapper whose header carries no name and no time.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Errorf("metadata archive: gzip: cannot start"));
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Errorf("metadata archive: gzip: {}", rc));
  return out;
}

Result<std::string> Gunzip(std::string_view packed) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return Fail(Errorf("gzip: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  std::array<char, 1 << 16> chunk;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const uInt left = zs.avail_in;
  inflateEnd(&zs);
  if (rc == Z_BUF_ERROR) return Fail(Errorf("gzip: unexpected EOF"));
  if (rc != Z_STREAM_END) return Fail(Errorf("gzip: corrupt input"));
  if (left != 0) return Fail(Errorf("gzip: data after the end of the stream"));
  return out;
}

}  // namespace

Result<std::string> PackFiles(const Files& files) {
  std::string tar;
  for (const auto& [name, content] : files) {
    STW_ASSIGN_OR_RETURN(const Header header, MakeHeader(name, content.size()));
    tar.append(header.data(), header.size());
    tar.append(content);
    tar.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  }
  tar.append(2 * kBlock, '\0');
  return Gzip(tar);
}

Result<Files> UnpackFiles(std::string_view packed) {
  STW_ASSIGN_OR_RETURN(const std::string tar, Gunzip(packed));
  Files files;
  std::string_view rest = tar;
  for (;;) {
    if (rest.size() < kBlock) return Fail(Errorf("tar: unexpected EOF"));
    Header header;
    std::memcpy(header.data(), rest.data(), kBlock);
    rest.remove_prefix(kBlock);
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) break;
    const uint64_t sum = std::strtoull(header.data() + kChecksumAt, nullptr, 8);
    if (sum != HeaderSum(header)) return Fail(Errorf("tar: invalid header"));
    if (header[kTypeAt] != '0') return Fail(Errorf("tar: an entry that is not a file"));
    const std::string name(header.data(), strnlen(header.data(), kNameField));
    const uint64_t size = std::strtoull(header.data() + kSizeAt, nullptr, 8);
    const uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (padded > rest.size()) return Fail(Errorf("tar: unexpected EOF"));
    if (!files.emplace(name, std::string(rest.substr(0, size))).second)
      return Fail(Errorf("tar: {} appears twice", text::Quote(name)));
    rest.remove_prefix(padded);
  }
  return files;
}

}  // namespace stw::metadata
