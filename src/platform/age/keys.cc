/*
 * Converts X25519 keys between their Bech32 text and 32 raw bytes, and reads lists of them from a
 * string or a file. A single-key parser accepts text only if it decodes, has the right prefix in
 * the right letter case and holds 32 bytes. An identity derives its public key when it is made, so
 * the two halves match. The list readers cut the input into rows, pass each entry to the
 * single-key parser and stop at the first error.
 */
#include "platform/age/keys.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/age/encoding.h"
#include "platform/age/primitives.h"
#include "platform/crypto/crypto.h"
#include "platform/files/fd.h"

namespace stw::age {
namespace {

constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";

// Ignores letter case, so a private key pasted in lower case is recognised too. Only the prefix is
// compared, so a damaged or truncated key still matches.
bool LooksSecret(std::string_view text) {
  std::string head;
  for (const char c : text.substr(0, kIdentityHrp.size())) {
    head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return head == kIdentityHrp;
}

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Recipient> Recipient::Parse(std::string_view text) {
  // Has to come before the general error below, which quotes the text and would otherwise print a
  // private key.
  if (LooksSecret(text)) {
    return Fail(
        Errorf("a private key (AGE-SECRET-KEY-1…) was given where a public key "
               "(age1…) belongs; age-keygen -y prints the public key of an identity"));
  }
  const auto decoded = Bech32Decode(text);
  // The prefix is checked in the decoded result and again in the text itself, which turns down an
  // upper-case spelling.
  if (!decoded || decoded->hrp != kRecipientHrp || decoded->data.size() != kX25519Size ||
      !text.starts_with(kRecipientHrp)) {
    return Fail(Errorf("\"{}\" is not an age public key (age1…)", text));
  }
  return Recipient(decoded->data);
}

std::string Recipient::Text() const { return Bech32Encode(kRecipientHrp, key_); }

Result<Identity> Identity::Parse(std::string_view text) {
  auto decoded = Bech32Decode(text);
  if (!decoded || decoded->hrp != kIdentityHrp || decoded->data.size() != kX25519Size ||
      !text.starts_with("AGE-SECRET-KEY-1")) {
    // Text that decodes but fails a later check can still carry real key bytes.
    if (decoded) Wipe(decoded->data);
    return Fail(Errorf("not an age identity (AGE-SECRET-KEY-1…)"));
  }
  // Derived before the secret is moved out below, which would leave nothing to derive from.
  auto public_key = X25519Public(decoded->data);
  if (!public_key) {
    Wipe(decoded->data);
    return Fail(public_key.error());
  }
  return Identity(std::move(decoded->data), Recipient(*std::move(public_key)));
}

Result<Identity> Identity::Generate() {
  STW_ASSIGN_OR_RETURN(std::string secret, crypto::RandomBytes(kX25519Size));
  auto public_key = X25519Public(secret);
  if (!public_key) {
    Wipe(secret);
    return Fail(public_key.error());
  }
  return Identity(std::move(secret), Recipient(*std::move(public_key)));
}

Identity::~Identity() { Wipe(secret_); }

std::string Identity::Text() const { return Bech32Encode(kIdentityHrp, secret_, true); }

Result<std::vector<Recipient>> ParseRecipients(std::string_view text, std::string_view where) {
  std::vector<Recipient> out;
  // Taken from the whole input up front, because the loop consumes text. Input without a newline
  // gets errors without a line number.
  const bool lines = text.find('\n') != std::string_view::npos;
  int line = 0;
  while (!text.empty()) {
    ++line;
    const size_t end = text.find('\n');
    std::string_view row = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The comment goes before the split at commas, so a comma inside it starts no entry: "k1, k2 #
    // old, k3" yields k1 and k2.
    row = row.substr(0, row.find('#'));
    while (!row.empty()) {
      const size_t comma = row.find(',');
      const std::string_view entry = Trim(row.substr(0, comma));
      row = comma == std::string_view::npos ? std::string_view() : row.substr(comma + 1);
      if (entry.empty()) continue;
      auto recipient = Recipient::Parse(entry);
      if (!recipient) {
        return Fail(Errorf("{}{}: {}", where, lines ? fmt::format(" line {}", line) : "",
                           recipient.error().Message()));
      }
      // A repeated key is dropped and the first occurrence keeps its place.
      if (std::find(out.begin(), out.end(), *recipient) == out.end()) {
        out.push_back(*std::move(recipient));
      }
    }
  }
  if (out.empty()) return Fail(Errorf("{}: no age public key (age1…)", where));
  return out;
}

Result<std::vector<Identity>> ReadIdentityFile(const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // Asks the open descriptor, not the path, so the mode checked belongs to the very file that is
  // read.
  if (fstat(fd.get(), &info) != 0) return Fail(Errorf("{}: cannot be read", path));
  // Any group or other bit refuses the file, not just the read bits: 0640 leaves 040 and fails,
  // 0600 leaves 0 and passes.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail(
        Errorf("{} can be read by others than its owner (mode {:o}); make it "
               "owner-only: chmod 600 {}",
               path, info.st_mode & 07777, path));
  }
  STW_ASSIGN_OR_RETURN(std::string content, files::ReadAll(fd.get(), path));
  std::vector<Identity> out;
  std::string_view rest = content;
  int line = 0;
  // A bad row ends the loop instead of returning, so that content is wiped on both outcomes. rest
  // and row point into content and must not be used after the wipe.
  Error failure;
  while (!rest.empty() && !failure) {
    ++line;
    const size_t end = rest.find('\n');
    const std::string_view row = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (row.empty() || row.starts_with('#')) continue;
    auto identity = Identity::Parse(row);
    if (identity) {
      out.push_back(*std::move(identity));
    } else {
      failure = Errorf("{} line {}: {}", path, line, identity.error().Message());
    }
  }
  Wipe(content);
  if (failure) return Fail(failure);
  if (out.empty()) return Fail(Errorf("{}: no age identity (AGE-SECRET-KEY-1…)", path));
  return out;
}

}  // namespace stw::age
