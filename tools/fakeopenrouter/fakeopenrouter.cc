/*
 * Runs an HTTP server on the loopback address that acts out a PKCE login ending in an API key. A
 * GET of /auth ties a fresh code to the caller's challenge, and a POST to /api/v1/auth/keys trades
 * that code and the matching verifier for a key. The handlers run on the server's threads and
 * share one State with the accessors, under its mutex. Start has to run before URL gives a usable
 * address, since it sets the port.
 */
#include "tools/fakeopenrouter/fakeopenrouter.h"

#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/text/html.h"

namespace stw::fakeopenrouter {

using json = nlohmann::json;

// mu guards all the other fields. refusals counts the exchanges still to be refused, each with the
// status and body stored beside it.
struct FakeOpenRouter::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> challenges;  // code -> challenge
  std::string last_code;
  std::vector<std::string> keys;
  int exchanges = 0;
  int refusals = 0;
  int refusal_status = 0;
  std::string refusal_body;
};

namespace {

void Send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

FakeOpenRouter::FakeOpenRouter() : state_(std::make_unique<State>()) {}

// stop() makes listen_after_bind return, so it has to come before the join. Both checks cover an
// object that was never started or whose Start threw before the thread began.
FakeOpenRouter::~FakeOpenRouter() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

int FakeOpenRouter::Start() {
  server_ = std::make_unique<httplib::Server>();
  // The handlers keep this reference; it stays good because the destructor joins the server thread
  // before state_ is destroyed.
  State& s = *state_;
  server_->Get("/auth", [&s](const httplib::Request& req, httplib::Response& res) {
    const std::string challenge = req.get_param_value("code_challenge");
    if (challenge.empty() || req.get_param_value("code_challenge_method") != "S256") {
      res.status = 400;
      res.set_content("a S256 code challenge is required", "text/plain");
      return;
    }
    const std::string code = crypto::RandomHex(12);
    {
      std::lock_guard lock(s.mu);
      s.challenges[code] = challenge;
      s.last_code = code;
    }
    const std::string callback = req.get_param_value("callback_url");
    if (!callback.empty()) {
      // Keeps a query the callback already has: "/cb" becomes "/cb?code=..." and "/cb?x=1" becomes
      // "/cb?x=1&code=...".
      res.set_redirect(callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                       "code=" + code);
      return;
    }
    res.set_content("<!DOCTYPE html><html><body><p>Your code: <code>" + text::EscapeHTML(code) +
                        "</code></p></body></html>",
                    "text/html; charset=utf-8");
  });
  server_->Post("/api/v1/auth/keys", [&s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s.mu);
    // Counted first, so refused and malformed attempts are included.
    ++s.exchanges;
    // Refuses before the body is read, so the code stays valid and the client can retry with it.
    if (s.refusals > 0) {
      --s.refusals;
      res.status = s.refusal_status;
      res.set_content(s.refusal_body, "application/json");
      return;
    }
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends in the 400 below.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("code_challenge_method", "") != "S256") {
      return Send(res, 400, {{"error", {{"message", "a S256 code verifier is required"}}}});
    }
    const auto it = s.challenges.find(body.value("code", ""));
    if (it == s.challenges.end()) {
      return Send(res, 400, {{"error", {{"message", "unknown or used code"}}}});
    }
    crypto::Sha256 digest;
    digest.Update(body.value("code_verifier", ""));
    // The challenge must equal the unpadded-or-not form Base64URLEncode gives for the verifier's
    // SHA-256. A mismatch leaves the code in place; only a successful exchange erases it.
    if (crypto::Base64URLEncode(digest.Digest()) != it->second) {
      return Send(res, 403,
                  {{"error", {{"message", "the verifier does not match the challenge"}}}});
    }
    s.challenges.erase(it);
    const std::string key = "sk-or-v1-" + crypto::RandomHex(32);
    s.keys.push_back(key);
    Send(res, 200, {{"key", key}, {"user_id", "user_fake"}});
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fakeopenrouter: cannot bind 127.0.0.1");
  // The port is bound before the thread starts, so port_ is already known. The wait that follows
  // keeps Start from returning until the server is running.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

std::string FakeOpenRouter::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces whatever was left of an earlier call; the next n exchanges are refused, and 0 ends the
// refusals.
void FakeOpenRouter::RefuseExchanges(int n, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->refusals = n;
  state_->refusal_status = status;
  state_->refusal_body = std::move(body);
}

// Empty until /auth has issued a code; an exchanged code is still returned until a newer one
// replaces it.
std::string FakeOpenRouter::LastCode() const {
  std::lock_guard lock(state_->mu);
  return state_->last_code;
}

std::vector<std::string> FakeOpenRouter::IssuedKeys() const {
  std::lock_guard lock(state_->mu);
  return state_->keys;
}

int FakeOpenRouter::Exchanges() const {
  std::lock_guard lock(state_->mu);
  return state_->exchanges;
}

}  // namespace stw::fakeopenrouter
