// OpenRouter's PKCE login for tests: the authorization page, which sends the
// browser back to the callback address with a code (or shows the code when
// there is no callback), and the key endpoint, which checks the S256
// challenge against the verifier before it issues a key; refusals are
// scriptable.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace stw::fakeopenrouter {

class FakeOpenRouter {
 public:
  FakeOpenRouter();
  ~FakeOpenRouter();
  FakeOpenRouter(const FakeOpenRouter&) = delete;
  FakeOpenRouter& operator=(const FakeOpenRouter&) = delete;

  // Serves on 127.0.0.1 at a free port; returns it.
  int Start();
  std::string URL() const;  // http://127.0.0.1:<port>

  // The next n key requests are answered with status and body.
  void RefuseExchanges(int n, int status, std::string body);
  // The code of the latest authorization (the one the page shows).
  std::string LastCode() const;
  std::vector<std::string> IssuedKeys() const;
  int Exchanges() const;  // key requests received

  struct State;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace stw::fakeopenrouter
