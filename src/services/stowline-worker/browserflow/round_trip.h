// One trip through the person's browser: a loopback server with a one-time
// start page and the flow's own pages, the address printed and opened, and
// the answer the command waits for.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/browser/browser.h"
#include "platform/channel/once.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/loopback/loopback.h"
#include "services/stowline-worker/browserflow/pages.h"
#include "services/stowline-worker/cli/lines.h"

namespace stw::browserflow {

// What the flow's pages share with the waiting command: the outcome (only
// the first delivered counts) and the terminal, one line at a time. The
// server's threads hold it, so a request still being answered when the
// command returns keeps it alive; out must outlive them (a command's
// stream).
template <typename T>
class Answer {
 public:
  explicit Answer(std::ostream& out) : out_(out) {}

  void Deliver(Result<T> outcome) { once_.Deliver(std::move(outcome)); }
  std::optional<Result<T>> Wait(const Context& ctx) { return once_.Wait(ctx); }

  template <typename... Args>
  void Say(cli::Tag tag, fmt::format_string<Args...> format, Args&&... args) {
    std::lock_guard lock(mu_);
    cli::Say(out_, tag, format, std::forward<Args>(args)...);
  }

 private:
  Once<Result<T>> once_;
  std::mutex mu_;  // one line at a time
  std::ostream& out_;
};

// The part of a trip that does not depend on its outcome's type.
class TripServer {
 public:
  // Serves the one-time start page (a second visit calls reopened with
  // the error that ends the flow) and hands every other request to pages.
  static Result<TripServer> Listen(std::string what, loopback::Handler pages,
                                   std::function<void(Error)> reopened);

  // An address on the server.
  std::string URL(std::string_view host, std::string_view path) const;
  std::string StartURL(std::string_view host) const;
  // What the start page's one visit is answered with (a form, a redirect);
  // set before its address is handed out.
  void SetStart(loopback::Response start);

 private:
  struct Start {
    std::mutex mu;  // guards response
    loopback::Response response;
  };
  TripServer(std::shared_ptr<Start> start, std::string start_path,
             std::unique_ptr<loopback::Server> server)
      : start_(std::move(start)), start_path_(std::move(start_path)), server_(std::move(server)) {}

  std::shared_ptr<Start> start_;
  std::string start_path_;
  std::unique_ptr<loopback::Server> server_;
};

template <typename T>
class RoundTrip {
 public:
  // what names the flow in messages ("registration", "login"); pages
  // answers every request but the start page's, and delivers the outcome
  // to answer.
  static Result<RoundTrip> Listen(const std::string& what, std::shared_ptr<Answer<T>> answer,
                                  const loopback::Handler& pages) {
    auto server = TripServer::Listen(
        what, pages, [answer](Error reopened) { answer->Deliver(Fail(std::move(reopened))); });
    if (!server) return Fail(server.error());
    return RoundTrip(std::move(answer), std::move(*server));
  }

  std::string URL(std::string_view host, std::string_view path) const {
    return server_.URL(host, path);
  }
  std::string StartURL(std::string_view host) const { return server_.StartURL(host); }
  void SetStart(loopback::Response start) { server_.SetStart(std::move(start)); }

  // Opens address with open, when set (on failure a warning that ends in
  // advice, such as "open the address above yourself"), then waits for the
  // outcome; "waiting for <party>: <why>" when ctx ends first.
  Result<T> OpenAndWait(const Context& ctx, const browser::Opener& open, const std::string& address,
                        std::string_view advice, std::string_view party) {
    if (open) {
      if (Status opened = open(address); !opened) {
        answer_->Say(cli::Tag::kWarn, "Could not open a browser ({}); {}.",
                     opened.error().Message(), advice);
      }
    }
    std::optional<Result<T>> outcome = answer_->Wait(ctx);
    if (!outcome) return Fail(Errorf("waiting for {}: {}", party, ctx.Err()));
    return std::move(*outcome);
  }

 private:
  RoundTrip(std::shared_ptr<Answer<T>> answer, TripServer server)
      : answer_(std::move(answer)), server_(std::move(server)) {}

  std::shared_ptr<Answer<T>> answer_;
  TripServer server_;
};

}  // namespace stw::browserflow
