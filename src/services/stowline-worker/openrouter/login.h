// A new OpenRouter API key through OpenRouter's PKCE authorization flow
// (S256): the code arrives at a loopback callback when a browser runs on
// this machine, or is pasted by the person otherwise.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/browser/browser.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/httpclient.h"

namespace stw::openrouter {

struct Login {
  std::string BaseURL;                       // empty: OpenRouter's public address
  std::shared_ptr<http::Client> HTTPClient;  // null: one with a 30-second time-out
  bool Headless = false;                     // paste mode: no browser on this machine
  browser::Opener Open;                      // null: the person opens the printed address
  // Paste mode reads one line from In on a task of its own, which is left
  // behind when the context ends first: In must outlive it (standard input).
  std::istream* In = nullptr;
  std::ostream* Out = nullptr;  // progress lines

  // The new key.
  Result<std::string> Run(const Context& ctx) const;
  // Trades an authorization code for a key.
  Result<std::string> Exchange(const Context& ctx, std::string_view code,
                               std::string_view verifier) const;

 private:
  std::string base() const;
  std::string authURL(std::string_view callback, std::string_view challenge) const;
  Result<std::string> callback(const Context& ctx, const std::string& verifier) const;
  Result<std::string> paste(const Context& ctx, const std::string& verifier) const;
};

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
Result<std::string> NewVerifier();
// The unpadded URL-safe Base64 of the verifier's SHA-256.
std::string Challenge(std::string_view verifier);
// The code in what the person pasted: the "code" of an address, or the
// trimmed text itself.
Result<std::string> pastedCode(std::string_view line);

}  // namespace stw::openrouter
