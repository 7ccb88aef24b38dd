#include "platform/gitexec/redact.h"

#include <re2/re2.h>

#include "platform/text/strings.h"

namespace stw::gitexec {
namespace {

constexpr std::string_view kMask = "[REDACTED]";

const RE2& UserInfoPattern() {
  static const RE2 re(R"((?i)(https?://)[^/\s@]+@)");
  return re;
}
const RE2& PasswordPattern() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@]+:)[^/\s@]+@)");
  return re;
}
const RE2& TokenPattern() {
  static const RE2 re(R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)");
  return re;
}
const RE2& HeaderPattern() {
  static const RE2 re(R"((?i)(authorization:\s*(?:basic|bearer|token)\s+)(\S+))");
  return re;
}

void ReplaceAllLiteral(std::string& text, std::string_view secret) {
  for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += kMask.size()) {
    text.replace(pos, secret.size(), kMask);
  }
}

// Adds value, and the credential of the authorization header it holds.
void AddSecret(std::vector<std::string>& secrets, const std::string& value) {
  if (value.empty()) return;
  secrets.push_back(value);
  std::string credential;
  if (RE2::PartialMatch(value, HeaderPattern(), nullptr, &credential) && !credential.empty()) {
    secrets.push_back(credential);
  }
}

}  // namespace

bool CarriesCredential(const ConfigParameter& parameter) {
  const std::string key = text::ToLower(parameter.Key);
  return key.ends_with(".extraheader") || RE2::PartialMatch(parameter.Value, HeaderPattern());
}

Redactor::Redactor(const Runner& runner) {
  for (const auto& secret : runner.Secrets) {
    if (!secret.empty()) secrets_.push_back(secret);
  }
  for (const auto& parameter : runner.Config) {
    if (CarriesCredential(parameter)) AddSecret(secrets_, parameter.Value);
  }
  for (const auto& entry : runner.Env) {
    if (!entry.starts_with("GIT_CONFIG_VALUE_")) continue;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) AddSecret(secrets_, entry.substr(eq + 1));
  }
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) ReplaceAllLiteral(out, secret);
  RE2::GlobalReplace(&out, UserInfoPattern(), R"(\1[REDACTED]@)");
  RE2::GlobalReplace(&out, PasswordPattern(), R"(\1[REDACTED]@)");
  RE2::GlobalReplace(&out, TokenPattern(), "[REDACTED]");
  RE2::GlobalReplace(&out, HeaderPattern(), R"(\1[REDACTED])");
  return out;
}

}  // namespace stw::gitexec
