#include "services/stowline-worker/archive/tarball_check.h"

#include <fcntl.h>

#include <array>
#include <optional>

#include "platform/files/fd.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/gzip_stream.h"

namespace stw::archive {
namespace {

constexpr size_t kBlock = 512;
using Block = std::array<char, kBlock>;

// Fills block; returns how many bytes arrived before the stream ended.
Result<size_t> ReadBlock(GzipStream& gz, Block& block) {
  size_t got = 0;
  while (got < kBlock) {
    STW_ASSIGN_OR_RETURN(const size_t n, gz.Read(block.data() + got, kBlock - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

bool AllZero(const Block& block) {
  for (char c : block) {
    if (c != 0) return false;
  }
  return true;
}

// A numeric header field: octal text, or base-256 when the high bit of its
// first byte is set.
std::optional<int64_t> ParseNumber(const char* field, size_t len) {
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    int64_t value = static_cast<unsigned char>(field[0]) & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      if (value > (INT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  int64_t value = 0;
  size_t i = 0;
  while (i < len && (field[i] == ' ' || field[i] == '\0')) ++i;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (INT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + (field[i] - '0');
  }
  for (; i < len; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  return value;
}

bool ChecksumMatches(const Block& block) {
  const auto recorded = ParseNumber(block.data() + 148, 8);
  if (!recorded) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *recorded == unsigned_sum || *recorded == signed_sum;
}

// The "size" record of a PAX extended header, which overrides the size of
// the entry that follows.
std::optional<int64_t> PaxSize(std::string_view records) {
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    const auto len = text::ParseDecimal(records.substr(0, space));
    if (!len || *len <= static_cast<int64_t>(space) + 1 ||
        *len > static_cast<int64_t>(records.size())) {
      break;
    }
    // "<len> <key>=<value>\n"
    const std::string_view record =
        records.substr(space + 1, static_cast<size_t>(*len) - space - 2);
    if (record.starts_with("size=")) return text::ParseDecimal(record.substr(5));
    records.remove_prefix(static_cast<size_t>(*len));
  }
  return std::nullopt;
}

Status SkipContent(GzipStream& gz, int64_t size, std::string* keep) {
  const auto block_size = static_cast<int64_t>(kBlock);
  const int64_t padded = (size + block_size - 1) / block_size * block_size;
  Block block;
  for (int64_t done = 0; done < padded; done += kBlock) {
    STW_ASSIGN_OR_RETURN(const size_t got, ReadBlock(gz, block));
    if (got < kBlock) return Fail(Errorf("unexpected EOF"));
    if (keep != nullptr) {
      const int64_t left = size - done;
      keep->append(block.data(),
                   static_cast<size_t>(left < static_cast<int64_t>(kBlock) ? left : kBlock));
    }
  }
  return Ok();
}

// Walks the entries to the end-of-archive marker.
Status WalkEntries(const Context& ctx, GzipStream& gz) {
  Block header;
  std::optional<int64_t> next_size;
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    STW_ASSIGN_OR_RETURN(const size_t got, ReadBlock(gz, header));
    if (got == 0) return Ok();
    if (got < kBlock) return Fail(Errorf("unexpected EOF"));
    if (AllZero(header)) {
      Block second;
      STW_ASSIGN_OR_RETURN(const size_t more, ReadBlock(gz, second));
      if (more == 0) return Ok();
      if (more < kBlock) return Fail(Errorf("unexpected EOF"));
      if (!AllZero(second)) return Fail(Errorf("invalid tar header"));
      return Ok();
    }
    if (!ChecksumMatches(header)) return Fail(Errorf("invalid tar header"));
    const auto size = ParseNumber(header.data() + 124, 12);
    if (!size || *size < 0) return Fail(Errorf("invalid tar header"));
    const char type = header[156];
    if (type == 'x' || type == 'g') {
      // Extended headers are small; an oversized one is skipped unread.
      constexpr int64_t kMaxRecords = 1 << 20;
      std::string records;
      STW_TRY(SkipContent(gz, *size, *size <= kMaxRecords ? &records : nullptr));
      if (type == 'x') next_size = PaxSize(records);
      continue;
    }
    STW_TRY(SkipContent(gz, next_size.value_or(*size), nullptr));
    next_size.reset();
  }
}

}  // namespace

Status CheckTarball(const Context& ctx, const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY));
  GzipStream gz(fd.get());
  if (auto started = gz.Start(); !started) return Fail(Errorf("gzip: {}", started.error()));
  if (auto walked = WalkEntries(ctx, gz); !walked) {
    if (Is(walked.error(), ErrCanceled) || Is(walked.error(), ErrDeadlineExceeded)) return walked;
    return Fail(Errorf("tar: {}", walked.error()));
  }
  // The rest of the stream: padding, the trailer of the last member, and
  // nothing after it.
  std::array<char, 1 << 16> rest;
  for (;;) {
    auto n = gz.Read(rest.data(), rest.size());
    if (!n) return Fail(Errorf("gzip: {}", n.error()));
    if (*n == 0) return Ok();
  }
}

}  // namespace stw::archive
