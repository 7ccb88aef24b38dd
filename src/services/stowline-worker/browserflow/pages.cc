#include "services/stowline-worker/browserflow/pages.h"

#include "platform/crypto/crypto.h"
#include "platform/text/html.h"

namespace stw::browserflow {
namespace {

constexpr size_t kPathSecretBytes = 32;

}  // namespace

void MessagePage(loopback::Response& res, int status, std::string_view message) {
  res.status = status;
  res.content_type = "text/html; charset=utf-8";
  res.body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>stowline</title></head>\n<body>\n<p>" +
      text::EscapeHTML(message) + "</p>\n</body>\n</html>\n";
}

Result<OneTimePage> OneTimePage::New(std::string what) {
  STW_ASSIGN_OR_RETURN(const std::string random, crypto::RandomBytes(kPathSecretBytes));
  return OneTimePage("/" + crypto::Base64URLEncode(random), std::move(what));
}

OneTimePage::Visit OneTimePage::Take(const loopback::Request& req, loopback::Response& res) {
  if (!crypto::EqualConstantTime(req.path, path_)) return Visit::kElsewhere;
  if (!served_.exchange(true)) return Visit::kFirst;
  MessagePage(res, 410,
              "This page was already opened once, perhaps by another program. For safety this " +
                  what_ + " stops here; run the command again.");
  return Visit::kAgain;
}

Error OneTimePage::Reopened() const {
  return Errorf(
      "the {} page was requested a second time, so another program may have read it; nothing was accepted, run the command again",
      what_);
}

}  // namespace stw::browserflow
