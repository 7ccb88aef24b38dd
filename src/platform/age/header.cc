#include "platform/age/header.h"

#include <algorithm>

#include "platform/age/encoding.h"

namespace stw::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr size_t kColumns = 64;
constexpr size_t kMaxLine = 4096;
// Far more than any file carries, few enough that a damaged header cannot
// make a reader hold much.
constexpr size_t kMaxStanzas = 1024;
constexpr size_t kMacSize = 32;
constexpr size_t kChunkRead = size_t{64} * 1024;

bool IsArgument(std::string_view arg) {
  return !arg.empty() &&
         std::all_of(arg.begin(), arg.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    out.emplace_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

}  // namespace

Status ByteSource::Fill(size_t want) {
  if (at_ > 0 && at_ == buffer_.size()) {
    buffer_.clear();
    at_ = 0;
  }
  while (buffer_.size() - at_ < want) {
    const size_t have = buffer_.size();
    const size_t ask = std::max(want - (have - at_), kChunkRead);
    buffer_.resize(have + ask);
    auto got = read_(buffer_.data() + have, ask);
    buffer_.resize(have + (got ? *got : 0));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
  }
  return {};
}

Result<std::string> ByteSource::Line(size_t max) {
  for (;;) {
    const size_t end = buffer_.find('\n', at_);
    if (end != std::string::npos && end - at_ <= max) {
      std::string line = buffer_.substr(at_, end - at_);
      at_ = end + 1;
      return line;
    }
    if (end != std::string::npos || buffer_.size() - at_ > max) {
      return Fail(Errorf("a header line is longer than {} bytes", max));
    }
    const size_t had = buffer_.size() - at_;
    STW_TRY(Fill(had + 1));
    if (buffer_.size() - at_ == had) return Fail(Errorf("the header ends early"));
  }
}

Result<std::string_view> ByteSource::Take(size_t n) {
  // What is left of the buffer moves to its front before it grows.
  if (at_ > 0) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  STW_TRY(Fill(n));
  const size_t got = std::min(n, buffer_.size() - at_);
  const std::string_view out(buffer_.data() + at_, got);
  at_ += got;
  return out;
}

Result<bool> ByteSource::AtEnd() {
  STW_TRY(Fill(1));
  return at_ == buffer_.size();
}

std::string HeaderText(const std::vector<Stanza>& stanzas) {
  std::string out(kVersionLine);
  out += '\n';
  for (const Stanza& stanza : stanzas) {
    out += "->";
    for (const std::string& arg : stanza.args) out += " " + arg;
    out += '\n';
    const std::string body = Base64RawEncode(stanza.body);
    // Wrapped at 64 columns; the last line is shorter, even empty.
    for (size_t at = 0;; at += kColumns) {
      out += body.substr(at, kColumns);
      out += '\n';
      if (body.size() - at < kColumns) break;
    }
  }
  out += "---";
  return out;
}

Result<Header> ParseHeader(ByteSource& source) {
  Header header;
  STW_ASSIGN_OR_RETURN(const std::string version, source.Line(kMaxLine));
  if (version != kVersionLine) return Fail(Errorf("not an age file (version line missing)"));
  header.mac_input = version + "\n";
  for (;;) {
    STW_ASSIGN_OR_RETURN(const std::string line, source.Line(kMaxLine));
    if (line.starts_with("--- ")) {
      const auto mac = Base64RawDecode(std::string_view(line).substr(4));
      if (!mac || mac->size() != kMacSize)
        return Fail(Errorf("the header's MAC line is malformed"));
      if (header.stanzas.empty()) return Fail(Errorf("the header has no recipient stanza"));
      header.mac_input += "---";
      header.mac = *mac;
      header.size = static_cast<int64_t>(header.mac_input.size() + line.size() - 3 + 1);
      return header;
    }
    if (!line.starts_with("-> ")) return Fail(Errorf("the header holds a malformed line"));
    if (header.stanzas.size() == kMaxStanzas) {
      return Fail(Errorf("the header has more than {} stanzas", kMaxStanzas));
    }
    Stanza stanza;
    stanza.args = Split(std::string_view(line).substr(3));
    if (!std::all_of(stanza.args.begin(), stanza.args.end(), IsArgument)) {
      return Fail(Errorf("a stanza's arguments are malformed"));
    }
    header.mac_input += line + "\n";
    std::string body;
    for (;;) {
      STW_ASSIGN_OR_RETURN(const std::string body_line, source.Line(kColumns));
      header.mac_input += body_line + "\n";
      body += body_line;
      if (body_line.size() < kColumns) break;
    }
    const auto decoded = Base64RawDecode(body);
    if (!decoded) return Fail(Errorf("a stanza's body is not canonical Base64"));
    stanza.body = *decoded;
    header.stanzas.push_back(std::move(stanza));
  }
}

}  // namespace stw::age
