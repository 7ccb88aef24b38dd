/*
 * Judges a failed git run by its standard error and prepares text and settings around such runs.
 * The predicates on an error first require a gitexec error with a positive exit code and no
 * time-out, then match the lowercased text against phrase tables and patterns. Signs of a
 * permanent failure outrank signs of a passing one. LastLines condenses output for messages, and
 * BasicAuthHeader builds the setting that carries a token.
 */
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>

#include "platform/crypto/crypto.h"
#include "platform/gitexec/gitexec.h"
#include "platform/text/strings.h"

namespace stw::gitexec {
namespace {

// The remote refused: who asked, or what was asked for.
constexpr std::string_view kRefusedPhrases[] = {
    "repository not found",
    "authentication failed",
    "permission denied",
    "access denied",
    "could not read username",
    "could not read password",
    "terminal prompts disabled",
    "invalid username or password",
    "host key verification failed",
    "write access to repository not granted",
};

constexpr std::string_view kNotARepositoryPhrases[] = {
    "does not appear to be a git repository",
    "not a git repository",
};

constexpr std::string_view kTransientPhrases[] = {
    "could not resolve host",
    "temporary failure in name resolution",
    "connection reset",
    "connection refused",
    "connection closed by",
    "network is unreachable",
    "failed to connect to",
    "couldn't connect to server",
    "timed out",
    "early eof",
    "the remote end hung up unexpectedly",
    "unexpected disconnect",
    "kex_exchange_identification",
    "rpc failed; curl",
    "tls connection was non-properly terminated",
    "gnutls_handshake() failed",
    "ssl_error_syscall",
    "internal server error",
    "bad gateway",
    "service unavailable",
    "gateway time-out",
    "gateway timeout",
};

const RE2& ClientErrorPattern() {
  // Expects lowercased text and matches "http/1.1 403" or "returned error: 404". The closing word
  // boundary keeps a longer number such as 4040 from passing as a status. Being static, the
  // pattern is compiled once.
  static const RE2 re(R"((?:\bhttp(?:/[0-9.]+)?|returned error:)\s+4[0-9]{2}\b)");
  return re;
}

const RE2& ServerErrorPattern() {
  static const RE2 re(R"((?:\bhttp(?:/[0-9.]+)?|returned error:)\s+5[0-9]{2}\b)");
  return re;
}

const RE2& NotFoundPattern() {
  // Tied to whole lines, so the same words inside a longer line do not count as the remote's
  // answer. The quoted address may not span lines.
  static const RE2 re(
      R"((?:^|\n)(?:fatal: repository '[^'\n]*' not found|error: repository not found\.?)\s*(?:\n|$))");
  return re;
}

// A plain byte search: the phrases must be lower case, and callers must lower the text first.
bool ContainsAny(std::string_view text, std::span<const std::string_view> phrases) {
  for (const auto phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool TransientStderr(std::string_view stderr_text) {
  const std::string text = text::ToLower(stderr_text);
  // Permanent signs come first because one output can hold both kinds. "Permission denied"
  // followed by "the remote end hung up unexpectedly" must not be retried.
  if (ContainsAny(text, kRefusedPhrases) || ContainsAny(text, kNotARepositoryPhrases)) return false;
  // A 4xx answer wins over a 5xx one or a network phrase in the same text.
  if (RE2::PartialMatch(text, ClientErrorPattern())) return false;
  if (RE2::PartialMatch(text, ServerErrorPattern())) return true;
  return ContainsAny(text, kTransientPhrases);
}

bool IsTransient(const stw::Error& err) {
  // Within this namespace Error means gitexec::Error, not the stw::Error passed in; any other kind
  // of error yields null and so false.
  const Error* run = As<Error>(err);
  return run != nullptr && !run->TimedOut && run->ExitCode > 0 && TransientStderr(run->Stderr);
}

bool RemoteRefused(const stw::Error& err) {
  const Error* run = As<Error>(err);
  // An exit code of -1 means git never started or reported none, so its output proves nothing
  // about the remote.
  if (run == nullptr || run->TimedOut || run->ExitCode <= 0) return false;
  const std::string text = text::ToLower(run->Stderr);
  return ContainsAny(text, kRefusedPhrases) || RE2::PartialMatch(text, ClientErrorPattern());
}

bool RemoteNotFound(const stw::Error& err) {
  const Error* run = As<Error>(err);
  return run != nullptr && !run->TimedOut && run->ExitCode > 0 &&
         RE2::PartialMatch(text::ToLower(run->Stderr), NotFoundPattern());
}

std::string LastLines(std::string_view text, size_t n) {
  // git's advice after any failed remote says nothing about the failure;
  // without it the reason (the server's, or ssh's) fits in the lines kept.
  static constexpr std::array<std::string_view, 2> kAdvice = {
      "Please make sure you have the correct access rights", "and the repository exists."};
  std::vector<std::string> lines;
  for (const auto& piece : text::Split(text, '\n')) {
    const std::string_view trimmed = text::TrimSpace(piece);
    // Advice is dropped before the last n lines are counted, so it cannot push out the real
    // reason. Only a whole trimmed line with exactly this wording is skipped.
    if (trimmed.empty() || std::find(kAdvice.begin(), kAdvice.end(), trimmed) != kAdvice.end())
      continue;
    lines.emplace_back(trimmed);
  }
  std::string out;
  // The comparison guards the unsigned subtraction when there are fewer than n lines. With lines
  // a, b, c and n = 2 the loop starts at 1 and gives "b; c".
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += "; ";
    out += lines[i];
  }
  return out;
}

// The address inside the key makes git send the header only to matching URLs. Base64 hides
// nothing, so the returned Value is as secret as the token, yet a search for the plain token will
// not find it there.
ConfigParameter BasicAuthHeader(std::string_view address, std::string_view token) {
  return {"http." + std::string(address) + ".extraHeader",
          "Authorization: Basic " + crypto::Base64Encode("x-access-token:" + std::string(token))};
}

}  // namespace stw::gitexec
