// The pages a browser flow answers with: one-paragraph messages, and the
// one-time start page whose address is handed to the browser.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/loopback/loopback.h"

namespace stw::browserflow {

// A page with one message for the person: a minimal HTML document whose
// body is one paragraph (the message escaped as HTML text).
void MessagePage(loopback::Response& res, int status, std::string_view message);

// A page at an unguessable path that is served once. The address handed to
// a browser shows in the opener's arguments, which every local user can
// read; a second request for it means another program may have read the
// page, and the flow that served it must not go on.
class OneTimePage {
 public:
  // what names the flow in messages ("registration", "login").
  static Result<OneTimePage> New(std::string what);
  // "/" followed by 43 random characters.
  const std::string& Path() const { return path_; }

  enum class Visit { kElsewhere, kFirst, kAgain };
  // Whether req asks for this page, and whether for the first time; safe
  // from several threads. A second request is answered here, and the flow
  // must then end with Reopened().
  Visit Take(const loopback::Request& req, loopback::Response& res);
  Error Reopened() const;

  OneTimePage(OneTimePage&& other) noexcept
      : path_(std::move(other.path_)),
        what_(std::move(other.what_)),
        served_(other.served_.load()) {}

 private:
  OneTimePage(std::string path, std::string what)
      : path_(std::move(path)), what_(std::move(what)) {}
  std::string path_;
  std::string what_;
  std::atomic<bool> served_ = false;
};

}  // namespace stw::browserflow
