// An HTTP server on 127.0.0.1 whose answers are scripted per path, in
// order (the last one repeats), recording every request: for clients whose
// peer must misbehave in exact ways.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace stw::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SeenRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
  int remote_port = 0;  // tells the client's connections apart
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Answers for requests to path; an unscripted path gets 404.
  void Script(const std::string& path, std::deque<ScriptedAnswer> answers);
  std::vector<SeenRequest> Requests() const;
  std::string URL() const;  // http://127.0.0.1:<port>

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stw::testing
